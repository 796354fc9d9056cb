// The one helper every C entry point goes through.
//
//   LE_EXPORT le_ctx* le_create(...) {
//     return le::capi::guard(Family::ctx, "le_create", (le_ctx*)nullptr, [&] {
//       if (!bundle_dir) throw le::capi::ArgError("le_create: NULL bundle_dir/model_key");
//       ...work that may throw std::exception...
//     });
//   }
//
// guard clears the family's thread-local error, runs the body and returns its
// value. Accessors and destroy calls do not go through it: they leave the
// error text alone, so a host can read a failure after asking for a size. An ArgError records its fixed text as is; any other std::exception
// records prefix + what() (prefix defaults to the call's name and ": ") and the
// call returns the failure value. Nothing escapes: the guard is noexcept.
#pragma once
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

namespace le::capi {

enum class Family : int { ctx = 0, a2x, motion, fca, stream, utt, usage, count };

// The calling thread's error text of a family; never null, empty when clear.
const char* errorText(Family fam) noexcept;
void clearError(Family fam) noexcept;
void setError(Family fam, std::string msg) noexcept;

// A fixed argument-error message, recorded without a prefix.
class ArgError : public std::exception {
 public:
  explicit ArgError(const char* msg) noexcept : msg_(msg) {}
  const char* what() const noexcept override { return msg_; }

 private:
  const char* msg_;
};

// A failure whose message is already complete: recorded as is, like ArgError,
// but owning its text (for messages built at run time).
class Failure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Runs body and turns what it throws into the family's error text, without
// clearing that text first: for the few calls whose success must leave an
// earlier failure readable.
template <class R, class Body>
R recordFailure(Family fam, const std::string& prefix, R fail, Body&& body) noexcept {
  try {
    return std::forward<Body>(body)();
  } catch (const ArgError& e) {
    setError(fam, e.what());
  } catch (const Failure& e) {
    setError(fam, e.what());
  } catch (const std::exception& e) {
    setError(fam, prefix + e.what());
  } catch (...) {
    setError(fam, prefix + "unknown exception");
  }
  return fail;
}

template <class R, class Body>
R guardWith(Family fam, const std::string& prefix, R fail, Body&& body) noexcept {
  clearError(fam);
  return recordFailure(fam, prefix, fail, std::forward<Body>(body));
}

template <class R, class Body>
R guard(Family fam, const char* call, R fail, Body&& body) noexcept {
  return guardWith(fam, std::string(call) + ": ", fail, std::forward<Body>(body));
}

}  // namespace le::capi
