// The usage document: one JSON object with the process's device facts and
// usage counters, written by hand in a fixed member order.
//
//   {"schema":1,
//    "library":{"version":"0.1.0","onnxruntime":"1.26.0","ffmpeg":"5.1.6",
//               "libavcodec":"59.37.100","libavformat":"59.27.100","highway":"1.0.3"},
//    "device":{"cores":8,"simd_best":"AVX3_DL","simd_in_use":"AVX3","pool_threads":4},
//    "counters":{"contexts_created":1, ...}}
//
// Nothing in it names the user or the machine: no host name, path, address or
// account, only versions, processor capabilities and counts.
#pragma once
#include <string>
#include <string_view>

namespace le::usage {

// Raised with every change that takes a member away or changes its meaning;
// members may be added without it.
inline constexpr int kSchema = 1;

// The document for this moment, without a trailing newline.
std::string document();

// Appends s as a JSON string, quotes included: '"', '\\' and control
// characters escaped, valid UTF-8 kept as is, any byte that is not part of
// valid UTF-8 replaced by U+FFFD.
void appendJsonString(std::string& out, std::string_view s);

}  // namespace le::usage
