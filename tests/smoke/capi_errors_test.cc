// The error rules of the C interface, family by family, with null handles and
// bad arguments: what each call returns, and what it leaves in its family's
// last-error text. Every row starts from a failure already recorded in the
// family, so a call that wrongly clears the text, or fails without writing
// its own, shows up. (The teeth-member calls write into a caller's buffer
// instead; their tests cover that rule.)
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "le/le.h"
#include "le/le_a2x.h"
#include "tests/support/support.h"

namespace {

// A family's getter and a call that records a known failure in it.
struct Family {
  // Label used only in the message printed when seeding a family leaves its last-error text empty.
  const char* name;
  // Returns the family's last-error text. The loop builds a std::string from it both before and
  // after each row, so it is expected never to return a null pointer.
  const char* (*getter)();
  // A call with null arguments that must leave non-empty text in this family. It runs before every
  // row, so each row starts from a recorded failure that it must either keep or replace.
  std::function<void()> fail;
};

// The context family is seeded through le_create with a null bundle directory and null model key.
const Family kCtx{"ctx", le_last_error, [] { le_create(nullptr, nullptr, 0, nullptr); }};
const Family kA2x{"a2x", le_a2x_last_error, [] { le_a2x_create(nullptr, 0); }};
const Family kMotion{"motion", le_motion_last_error, [] { le_motion_create(nullptr, 0, nullptr); }};
const Family kFca{"fca", le_fca_last_error, [] { le_fca_create(nullptr, nullptr, 0); }};
const Family kStream{"stream", le_stream_last_error, [] { le_stream_create(nullptr, nullptr, 0, 0, 1.0f); }};
// The utterance family is seeded by creating a session with both arguments null.
const Family kUtt{"utt", le_utt_last_error, [] { le_utt_create(nullptr, nullptr); }};

// Leave the earlier failure's text as it was.
constexpr const char* kKeeps = nullptr;

// One call under test. The family says which getter to read and which seed to run before the call.
struct Row {
  const Family* family;
  const char* call;
  // Calls that return void use the comma operator to yield true, so for them only the recorded
  // text is checked.
  std::function<bool()> returnsFailure;  // true when the call returned what it must
  // An empty string is not the same as kKeeps. The le_utt_ready row passes "" and so requires the
  // call to clear the seeded text, while nullptr requires the text to stay unchanged.
  const char* message;                   // the text it records, or kKeeps
};

// Every row runs in this one test, so a failed ASSERT in the loop ends the rows after it as well.
TEST(CApiErrors, NullHandlesAndBadArgumentsInEveryFamily) {
  // Zeroed buffers are shared by every row that needs a pointer argument. This way, the null that
  // a row tests is its handle or path, not the buffer.
  float f[63] = {0};
  // Passed with sizeof px, 16 bytes, as the output capacity for the paste, rgba, prior-row and
  // pull-frame calls.
  uint8_t px[16] = {0};
  // The output buffer for the bundle-resolve rows. The too-small row passes a capacity of 2 and
  // also requires text[0] to be '\0' afterwards.
  char text[64];
  // Receives the frame index from the pull calls.
  int idx = 0;
  // A scratch bundle directory for the le_bundle_resolve_member rows. Resolving "P.f16" into 64
  // bytes must return 0, and into 2 bytes must return -1. Both rows expect kKeeps, so even the
  // successful call must leave the context family's earlier text in place.
  const std::string dir = le::test::scratchDir("capi");

  // Each row reseeds its own family before it runs. No row's outcome depends on the row before it,
  // so rows can be reordered or added anywhere.
  const std::vector<Row> rows = {
      // Context family.
      {&kCtx, "le_create", [] { return le_create(nullptr, "render", 0, nullptr) == nullptr; },
       "le_create: NULL bundle_dir/model_key"},
      {&kCtx, "le_destroy", [] { return le_destroy(nullptr), true; }, kKeeps},
      {&kCtx, "le_nt", [] { return le_nt(nullptr) == 0; }, kKeeps},
      {&kCtx, "le_width", [] { return le_width(nullptr) == 0; }, kKeeps},
      {&kCtx, "le_height", [] { return le_height(nullptr) == 0; }, kKeeps},
      {&kCtx, "le_crop", [] { return le_crop(nullptr) == 0; }, kKeeps},
      {&kCtx, "le_drive_frames", [] { return le_drive_frames(nullptr) == 0; }, kKeeps},
      {&kCtx, "le_host_kp_rows", [] { return le_host_kp_rows() == 21; }, kKeeps},
      {&kCtx, "le_render_kp_crop", [&] { return le_render_kp_crop(nullptr, 0, f, f) == nullptr; },
       "le_render_kp_crop: bad args"},
      {&kCtx, "le_render_drive_crop", [] { return le_render_drive_crop(nullptr, 0) == nullptr; },
       "le_render_drive_crop: bad frame index"},
      {&kCtx, "le_paste_crop", [&] { return le_paste_crop(nullptr, 0, f, px, sizeof px) == 0; },
       "le_paste_crop: bad args / out too small"},
      {&kCtx, "le_paste_last", [] { return le_paste_last(nullptr, 0) == nullptr; },
       "le_paste_last: bad args / no prior render"},
      // The rgba calls fail in the crop render they start with.
      {&kCtx, "le_render_kp_rgba", [&] { return le_render_kp_rgba(nullptr, 0, f, f, px, sizeof px) == 0; },
       "le_render_kp_crop: bad args"},
      {&kCtx, "le_render_drive_rgba", [&] { return le_render_drive_rgba(nullptr, 0, px, sizeof px) == 0; },
       "le_render_drive_crop: bad frame index"},
      {&kCtx, "le_target_frame", [] { return le_target_frame(nullptr, 0) == nullptr; }, "le_target_frame: bad args"},
      // Bundle and prior calls report through the context family.
      {&kCtx, "le_bundle_resolve_handle", [&] { return le_bundle_resolve_handle(nullptr, text, sizeof text) == -1; },
       "le_bundle_resolve_handle: NULL path or out, or zero cap"},
      {&kCtx, "le_bundle_resolve_member (null)", [&] { return le_bundle_resolve_member(nullptr, "x", text, 8) == -1; },
       kKeeps},
      {&kCtx, "le_bundle_resolve_member (too small)",
       [&] { return le_bundle_resolve_member(dir.c_str(), "P.f16", text, 2) == -1 && text[0] == '\0'; }, kKeeps},
      {&kCtx, "le_bundle_resolve_member (success)",
       [&] { return le_bundle_resolve_member(dir.c_str(), "P.f16", text, sizeof text) == 0; }, kKeeps},
      {&kCtx, "le_prior_open", [] { return le_prior_open(nullptr, 2, 0) == nullptr; },
       "le_prior_open: NULL bundle_dir"},
      {&kCtx, "le_prior_row", [&] { return le_prior_row(nullptr, 0, px, sizeof px) == 0; },
       "le_prior_row: NULL prior/out"},
      {&kCtx, "le_prior_row_bytes", [] { return le_prior_row_bytes(nullptr) == 0; }, kKeeps},
      {&kCtx, "le_prior_backend", [] { return std::strcmp(le_prior_backend(nullptr), "") == 0; }, kKeeps},
      {&kCtx, "le_prior_close", [] { return le_prior_close(nullptr), true; }, kKeeps},

      // a2x engine.
      {&kA2x, "le_a2x_create", [] { return le_a2x_create(nullptr, 0) == nullptr; }, "le_a2x_create: NULL bundle"},
      {&kA2x, "le_a2x_destroy", [] { return le_a2x_destroy(nullptr), true; }, kKeeps},
      {&kA2x, "le_a2x_push", [&] { return le_a2x_push(nullptr, f, 1) == 0; }, "le_a2x_push: bad args"},
      {&kA2x, "le_a2x_finish", [] { return le_a2x_finish(nullptr), true; }, "le_a2x_finish: bad args"},
      {&kA2x, "le_a2x_avail", [] { return le_a2x_avail(nullptr) == 0; }, "le_a2x_avail: bad args"},
      {&kA2x, "le_a2x_pull", [&] { return le_a2x_pull(nullptr, &idx, f, f, 1) == 0; }, "le_a2x_pull: bad args"},
      {&kA2x, "le_a2x_pull_wn", [&] { return le_a2x_pull_wn(nullptr, &idx, f, f, f, 1) == 0; },
       "le_a2x_pull_wn: bad args"},
      {&kA2x, "le_a2x_reset", [] { return le_a2x_reset(nullptr, 0, 1, 1), true; }, "le_a2x_reset: bad args"},
      {&kA2x, "le_a2x_total", [] { return le_a2x_total(nullptr) == -1; }, kKeeps},
      {&kA2x, "le_a2x_width", [] { return le_a2x_width(nullptr) == 0; }, kKeeps},
      {&kA2x, "le_a2x_nt", [] { return le_a2x_nt(nullptr) == 0; }, kKeeps},
      {&kA2x, "le_a2x_deltas", [&] { return le_a2x_deltas(nullptr, f, 640, f, 1) == -1; }, "le_a2x_deltas: bad args"},
      {&kA2x, "le_a2x_deltas_wn", [&] { return le_a2x_deltas_wn(nullptr, f, 640, f, f, 1) == -1; },
       "le_a2x_deltas_wn: bad args"},

      // Motion generator.
      {&kMotion, "le_motion_create", [] { return le_motion_create(nullptr, 0, nullptr) == nullptr; },
       "le_motion_create: NULL motion_dir"},
      {&kMotion, "le_motion_destroy", [] { return le_motion_destroy(nullptr), true; }, kKeeps},
      {&kMotion, "le_motion_push", [&] { return le_motion_push(nullptr, f, 1) == 0; },
       "le_motion_push: bad args / already finished"},
      {&kMotion, "le_motion_avail", [] { return le_motion_avail(nullptr) == 0; }, "le_motion_avail: bad args"},
      {&kMotion, "le_motion_pull", [&] { return le_motion_pull(nullptr, &idx, f, f, 1) == 0; },
       "le_motion_pull: bad args"},
      {&kMotion, "le_motion_total", [] { return le_motion_total(nullptr) == -1; }, kKeeps},
      {&kMotion, "le_motion_nt", [] { return le_motion_nt(nullptr) == 0; }, kKeeps},

      // fca engine. A clip that cannot fit is answered before anything else.
      {&kFca, "le_fca_create", [] { return le_fca_create(nullptr, "head", 0) == nullptr; },
       "le_fca_create: NULL encoder_path/head_path"},
      {&kFca, "le_fca_destroy", [] { return le_fca_destroy(nullptr), true; }, kKeeps},
      {&kFca, "le_fca_deltas", [&] { return le_fca_deltas(nullptr, f, 640, f, 1) == -1; }, "le_fca_deltas: bad args"},
      {&kFca, "le_fca_deltas (too many frames)", [&] { return le_fca_deltas(nullptr, f, 641, f, 1) == -1; }, kKeeps},

      // Stream session.
      {&kStream, "le_stream_create", [] { return le_stream_create(nullptr, "enc", 0, 0, 1.0f) == nullptr; },
       "le_stream_create: NULL bundle_dir/encoder_path"},
      {&kStream, "le_stream_run", [&] { return le_stream_run(nullptr, f, 1, nullptr, nullptr) == -1; },
       "le_stream_run: bad args"},
      {&kStream, "le_stream_width", [] { return le_stream_width(nullptr) == 0; }, kKeeps},
      {&kStream, "le_stream_height", [] { return le_stream_height(nullptr) == 0; }, kKeeps},
      {&kStream, "le_stream_destroy", [] { return le_stream_destroy(nullptr), true; }, kKeeps},

      // Utterance session.
      {&kUtt, "le_utt_create", [] { return le_utt_create(nullptr, nullptr) == nullptr; },
       "le_utt_create: NULL ctx/opts"},
      {&kUtt, "le_utt_ready", [] { return le_utt_ready(nullptr) == -1; }, ""},
      {&kUtt, "le_utt_push_audio",
       [] {
         // A one-sample buffer, so the null session is the only argument that is wrong.
         const int16_t s[1] = {0};
         return le_utt_push_audio(nullptr, s, 1) == 0;
       },
       "le_utt_push_audio: bad args"},
      {&kUtt, "le_utt_frames_available", [] { return le_utt_frames_available(nullptr) == 0; }, kKeeps},
      {&kUtt, "le_utt_pull_frame", [&] { return le_utt_pull_frame(nullptr, px, sizeof px, nullptr) == 0; },
       "le_utt_pull_frame: bad args"},
      {&kUtt, "le_utt_destroy", [] { return le_utt_destroy(nullptr), true; }, kKeeps},
  };

  // For each row: seed the family's failure, capture that text, run the call once, then compare
  // the family's text with the expected value.
  for (const Row& r : rows) {
    // Tags every failure reported for this row with the call's name.
    SCOPED_TRACE(r.call);
    // Records a known failure so the family's text is non-empty before the call under test.
    r.family->fail();
    // The text is copied now because the call below may overwrite whatever storage the getter
    // points into.
    const std::string before = r.family->getter();
    // Without a non-empty starting text, a kKeeps row would pass even if the call cleared the
    // text.
    ASSERT_FALSE(before.empty()) << r.family->name << " recorded nothing to start from";
    // Runs the call exactly once, between capturing the text and comparing it.
    EXPECT_TRUE(r.returnsFailure());
    // For kKeeps the text must equal the captured seed. Otherwise it must match exactly. For
    // example, le_render_kp_rgba must leave "le_render_kp_crop: bad args", the text of the crop
    // render it starts with.
    EXPECT_EQ(std::string(r.family->getter()), r.message ? r.message : before);
  }
}

}  // namespace
