// Subcommands of lecli; each returns the process exit status.
#pragma once
#include <string>
#include <vector>

namespace lecli {

struct Args {
  std::string command;
  std::string bundle;
  std::vector<std::string> rest;

  bool has(const std::string& flag) const;
  std::string get(const std::string& flag, const std::string& dflt) const;
  int getInt(const std::string& flag, int dflt) const;  // throws std::invalid_argument
};

int usage(const char* why);
int cmdInfo(const Args& a);
int cmdRender(const Args& a);
int cmdSpeak(const Args& a);

}  // namespace lecli
