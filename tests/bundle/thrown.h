// The message of the std::runtime_error a call throws, or "" when it returns:
// lets a table of cases compare whole messages in one EXPECT_EQ.
#pragma once
#include <stdexcept>
#include <string>

namespace le::test {

template <class F>
std::string thrown(F&& f) {
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

}  // namespace le::test
