// The real dependencies are in place and the library loads them: ONNX Runtime
// 1.26 serving API version 26, Highway choosing a target, libavcodec reporting
// its build. Links lible.so only (the exported surface).
#include <gtest/gtest.h>
#include <onnxruntime_c_api.h>

#include <string>

#include "le/driver/source.h"
#include "le/le.h"
#include "le/simd/simd.h"

TEST(Dependencies, OnnxRuntimeServesApi26) {
  const OrtApiBase* base = OrtGetApiBase();
  ASSERT_NE(base, nullptr);
  EXPECT_STREQ(base->GetVersionString(), "1.26.0");
  EXPECT_EQ(ORT_API_VERSION, 26);
  EXPECT_NE(base->GetApi(26), nullptr);
}

TEST(Dependencies, HighwayAndLibavcodecReport) {
  std::string target = le::simd::target();
  EXPECT_FALSE(target.empty());
  EXPECT_NE(target, "Unknown");
  std::string build = le::movieDecoderBuild();
  EXPECT_EQ(build.rfind("libavcodec 59.", 0), 0u) << build;
  EXPECT_NE(build.find(" / "), std::string::npos) << build;
  std::printf("onnxruntime %s, highway %s, %s\n", OrtGetApiBase()->GetVersionString(), target.c_str(),
              build.substr(0, build.find(" / ")).c_str());
}
