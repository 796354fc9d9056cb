// Subcommands of lecli; each returns the process exit status.
#pragma once
#include <string>

#include "apps/lecli/args.h"

namespace lecli {

int cmdInfo(const Args& a);
int cmdRender(const Args& a);
int cmdSpeak(const Args& a);

// The ep names lecli accepts are the ones the library reports: "cpu" is the
// default provider, which the library asks for as the empty name.
std::string libraryEp(const Args& a);

// Prints the library's usage document (le_usage_json) under a "usage" line,
// the JSON alone on the next one; throws when the library cannot write it.
void printUsage();

}  // namespace lecli
