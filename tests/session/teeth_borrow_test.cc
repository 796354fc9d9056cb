// The teeth borrow on an utterance session, through its C calls: the forged
// crop-160 bundle (its own motion directory) with its teeth members. Frames
// must keep their order and count through the one-frame hold, get teeth while
// the borrow is armed, and flow on as rendered once it has failed.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "le/le.h"
#include "le/tessera/bank_track.h"
#include "tests/session/utt_testing.h"
#include "tests/support/support.h"

namespace {

using le::test::forged;
using le::test::ScopedEnv;
constexpr uint32_t kNoSeq = 0xFFFFFFFFu;

std::vector<int16_t> speech(double seconds) { return le::test::speechPcm(seconds); }

// The members of a bundle as a host loads them.
struct Members {
  le_tessera_members* m = nullptr;
  std::vector<uint8_t> bands;
  std::vector<int32_t> stamp;
  std::vector<double> cCanon;
  explicit Members(const std::string& bundle) {
    char err[512];
    m = le_tessera_members_open(bundle.c_str(), err, sizeof err);
    EXPECT_NE(m, nullptr) << err;
    if (!m) return;
    const std::string track = le::test::slurp(le_tessera_members_bank_track_path(m));
    const int n = le_tessera_members_n_donors(m);
    std::vector<int32_t> order(n);
    // The donor order comes from the decode itself here: identity in, reorder out.
    std::vector<int32_t> identity(n);
    for (int i = 0; i < n; ++i) identity[i] = i;
    const std::vector<uint8_t> trackOrder = le::tessera::decodeBankTrack(
        reinterpret_cast<const uint8_t*>(track.data()), track.size(), n, le_tessera_members_band_w(m),
        le_tessera_members_band_h(m), identity);
    bands.resize(le_tessera_members_band_bytes(m));
    EXPECT_EQ(le_tessera_members_reorder(m, trackOrder.data(), bands.data(), err, sizeof err), 0) << err;
    stamp.assign(le_tessera_members_stamp(m), le_tessera_members_stamp(m) + 12);
    cCanon.assign(le_tessera_members_c_canon(m), le_tessera_members_c_canon(m) + 2);
  }
  ~Members() { le_tessera_members_close(m); }

  int attach(le_utt* u, std::string& err, const int32_t* st = nullptr, const double* canon = nullptr,
             const char* headJson = nullptr) {
    char buf[1024];
    const int rc = le_utt_tessera_attach(u, bands.data(), le_tessera_members_n_donors(m), le_tessera_members_cent(m),
                                         canon ? canon : cCanon.data(), le_tessera_members_aperture(m),
                                         st ? st : stamp.data(), le_tessera_members_head_pt(m),
                                         le_tessera_members_head_pt_len(m),
                                         headJson ? headJson : le_tessera_members_head_json(m),
                                         le_tessera_members_manifest_json(m), buf, sizeof buf);
    err = buf;
    return rc;
  }
};

le_utt_opts noChunks() {
  le_utt_opts o{};
  o.steady_model = "-";
  return o;
}

// The harness, with every frame checked to follow the one before it.
class Session : public le::test::UttHarness {
 public:
  // The pipeline switch is read when the session is created, so the scoped
  // setting lives for exactly the base's construction.
  Session(const std::string& bundle, const std::string& motion, const char* pipeline)
      : UttHarness(bundle, (setenv("W2V_ONNX", forged("w2v/window/w2v.onnx").c_str(), 1),
                            ScopedEnv("LE_UTT_PIPELINE_PASTE", pipeline), noChunks()),
                   motion) {}
  const std::vector<uint8_t>& pixels() { return UttHarness::pixels(); }
  // An interrupt discards queued frames: frame numbers jump once.
  void forget() { any_ = false; }

  le_utt_frame_info next() {
    le_utt_frame_info info = pull();
    if (any_) {
      EXPECT_EQ(info.frame_no, last_.frame_no + 1) << "no frame lost or repeated";
    }
    last_ = info;
    any_ = true;
    return info;
  }

 private:
  le_utt_frame_info last_{};
  bool any_ = false;
};

// Speaks once: with the first idle frame waiting (so speech starts on driver
// frame 1 in every session), pushes the audio, then pulls through the ramp to
// the first idle frame. Returns the pixels of every speech frame; checks order.
struct Spoken {
  int speech = 0, ramp = 0;
  std::vector<std::vector<uint8_t>> speechPixels;
};
Spoken speak(Session& s) {
  Spoken out;
  EXPECT_EQ(s.waitReady(), 1) << le_utt_last_error();
  while (le_utt_frames_available(s.utt()) < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::vector<int16_t> pcm = speech(1.0);
  EXPECT_EQ(le_utt_push_audio(s.utt(), pcm.data(), static_cast<int>(pcm.size())), 1);
  le_utt_end_utterance(s.utt());
  le_utt_frame_info f = s.next();
  while (f.kind == 0) f = s.next();
  while (f.kind == 1) {
    EXPECT_EQ(f.seq, static_cast<uint32_t>(out.speech)) << "speech frames in order, none dropped";
    out.speechPixels.push_back(s.pixels());
    ++out.speech;
    f = s.next();
  }
  while (f.kind == 2) {
    EXPECT_EQ(f.seq, kNoSeq);
    ++out.ramp;
    f = s.next();
  }
  EXPECT_EQ(f.kind, 0u) << "idle after the ramp";
  return out;
}

struct Stats {
  int rc;
  uint64_t applied, skipped;
  std::string reason;
};
Stats stats(le_utt* u) {
  Stats s{0, 77, 77, ""};
  char reason[128] = "junk";
  s.rc = le_utt_tessera_stats(u, &s.applied, &s.skipped, reason, sizeof reason);
  s.reason = reason;
  return s;
}

TEST(TeethBorrow, ReportsWithoutABorrow) {
  Session s(forged("tessera160"), forged("tessera160"), "0");
  const Stats st = stats(s.utt());
  EXPECT_EQ(st.rc, 0);
  EXPECT_EQ(st.applied, 0u);  // written although no borrow is attached
  EXPECT_EQ(st.skipped, 0u);
  EXPECT_EQ(st.reason, "");
  const Stats none = stats(nullptr);
  EXPECT_EQ(none.rc, 0);
  EXPECT_EQ(none.applied, 77u);  // nothing written for a null session
  EXPECT_EQ(none.reason, "junk");
  double mean = 5, max = 5;
  uint64_t frames = 5;
  EXPECT_EQ(le_utt_tessera_synth_w(s.utt(), &mean, &max, &frames), 0);
  EXPECT_EQ(frames, 0u);
  char geo[8] = "junk";
  EXPECT_EQ(le_utt_tessera_geometry(s.utt(), geo, sizeof geo), 0);
  EXPECT_STREQ(geo, "");
  EXPECT_EQ(le_utt_tessera_geometry(nullptr, geo, sizeof geo), 0);
}

TEST(TeethBorrow, AttachRefusals) {
  Members m(forged("tessera160"));
  Session s(forged("tessera160"), forged("tessera160"), "0");
  std::string err;
  char buf[256];
  uint8_t b = 0;
  double d[2] = {0, 0};
  int32_t st[12] = {0};
  EXPECT_EQ(le_utt_tessera_attach(nullptr, &b, 1, d, d, d, st, &b, 1, "", "", buf, sizeof buf), 1);
  EXPECT_STREQ(buf, "le_utt_tessera_attach: null session");
  EXPECT_EQ(le_utt_tessera_attach(s.utt(), &b, 1, d, d, d, st, &b, 1, "", nullptr, buf, sizeof buf), 1);
  EXPECT_STREQ(buf, "le_utt_tessera_attach: a required member is null — this ABI has no partial-attach state");
  EXPECT_EQ(le_utt_tessera_attach(s.utt(), &b, 0, d, d, d, st, &b, 1, "", "", buf, sizeof buf), 1);
  EXPECT_STREQ(buf, "le_utt_tessera_attach: n_donors <= 0");

  std::vector<int32_t> wide = m.stamp;
  wide[0] = wide[1] = 200;
  EXPECT_EQ(m.attach(s.utt(), err, wide.data()), 1);
  EXPECT_EQ(err, "le_utt_tessera_attach: bank canvas 200x200 != this bundle's render crop 160");
  std::vector<int32_t> padZero = m.stamp;
  padZero[6] = 0;
  EXPECT_EQ(m.attach(s.utt(), err, padZero.data()), 1);
  EXPECT_EQ(err, "le_utt_tessera_attach: teeth: GeometryStamp incoherent: pad/shift_margin must be positive;");
  EXPECT_EQ(m.attach(s.utt(), err, nullptr, nullptr, "{}"), 1);
  EXPECT_EQ(err,
            "le_utt_tessera_attach: teeth: tessera_head.v1 config lacks the retrieval/temporal blocks of the v1 schema "
            "— refusing to serve defaults (W3-01)");
  const double far[2] = {m.cCanon[0], m.cCanon[1] + 40};
  EXPECT_EQ(m.attach(s.utt(), err, nullptr, far), 1);
  EXPECT_EQ(err.rfind("le_utt_tessera_attach: teeth-pi: no corpus pi geometry matches this bank's c_canon (", 0), 0u)
      << err;
  EXPECT_EQ(stats(s.utt()).rc, 0) << "nothing armed by a refused attach";

  // A motion directory without the bundle's base keypoints cannot name the
  // bank's pi frame.
  const std::string bare = le::test::scratchDir("teeth-bare-motion");
  for (const char* f : {"a2x_meta.json", "a2x_pos.f32", "a2x_norm.f32", "a2x_enc_stream.onnx", "a2x_dec.onnx"})
    le::test::spit(bare + "/" + f, le::test::slurp(forged("tessera160") + "/" + f));
  Session noXs(forged("tessera160"), bare, "0");
  EXPECT_EQ(m.attach(noXs.utt(), err), 1);
  EXPECT_EQ(err,
            "le_utt_tessera_attach: xs_target.bin is absent or the wrong length, so this bundle's corpus pi frame "
            "cannot be identified — refusing to arm the borrow against the manifest's compose-field geometry");

  // At crop 64 the corpus geometries lie too close together to tell apart.
  Members tiny(forged("tiny_tessera"));
  Session t(forged("tiny_tessera"), forged("a2x"), "0");
  EXPECT_EQ(tiny.attach(t.utt(), err), 1);
  EXPECT_EQ(err.rfind("le_utt_tessera_attach: teeth-pi: corpus pi geometry is AMBIGUOUS (best two within 3.00px) —", 0),
            0u)
      << err;
}

class TeethBorrowSpeech : public ::testing::TestWithParam<const char*> {};

// Armed: every speech and ramp crop gets its teeth one frame late, and the
// frames come out as many and in the order they would without the borrow.
TEST_P(TeethBorrowSpeech, EveryRenderedCropGetsTeeth) {
  Spoken plain;
  {
    Session s(forged("tessera160"), forged("tessera160"), GetParam());
    plain = speak(s);
  }
  Members m(forged("tessera160"));
  std::string stageLine;
  Spoken borrowed;
  {
    ScopedEnv report("LE_UTT_STAGE_REPORT", "1");
    Session s(forged("tessera160"), forged("tessera160"), GetParam());
    std::string err;
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(m.attach(s.utt(), err), 0) << err;
    const std::string attachLog = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(attachLog.find("[borrow] delivery mask: LIP CONTOUR ("), std::string::npos) << attachLog;
    char geo[8];
    EXPECT_EQ(le_utt_tessera_geometry(s.utt(), geo, sizeof geo), 1);
    EXPECT_STREQ(geo, "v1");
    EXPECT_EQ(stats(s.utt()).rc, 1);
    borrowed = speak(s);

    const Stats st = stats(s.utt());
    EXPECT_EQ(st.rc, 1) << st.reason;
    EXPECT_EQ(st.skipped, 0u);
    EXPECT_EQ(st.reason, "");
    EXPECT_EQ(st.applied, static_cast<uint64_t>(borrowed.speech + borrowed.ramp));
    double mean = -1, max = -1;
    uint64_t frames = 0;
    EXPECT_EQ(le_utt_tessera_synth_w(s.utt(), &mean, &max, &frames), 1);
    EXPECT_EQ(frames, st.applied);
    EXPECT_EQ(mean, 0.0);  // the head blends donors only
    EXPECT_EQ(max, 0.0);
    ::testing::internal::CaptureStderr();
  }
  stageLine = ::testing::internal::GetCapturedStderr();
  if (std::string(GetParam()) == "1") {
    EXPECT_NE(stageLine.find("[le_utt-stage] pipe=1 jobsB="), std::string::npos) << stageLine;
    EXPECT_EQ(stageLine.find("jobsB=0 "), std::string::npos) << stageLine;
  }

  ASSERT_EQ(borrowed.speech, plain.speech);
  EXPECT_EQ(borrowed.ramp, plain.ramp);
  // The same speech through the same renderer: every frame differs, and only
  // about the pasted teeth window (64 x 32 crop pixels at scale 1).
  for (int i = 0; i < plain.speech; ++i) {
    size_t changed = 0;
    for (size_t p = 0; p < plain.speechPixels[i].size(); p += 3)
      changed += std::memcmp(&plain.speechPixels[i][p], &borrowed.speechPixels[i][p], 3) != 0;
    EXPECT_GT(changed, 0u) << "speech frame " << i;
    EXPECT_LT(changed, 64u * 32u) << "speech frame " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Paste, TeethBorrowSpeech, ::testing::Values("0", "1"),
                         [](const auto& i) { return std::string(i.param) == "1" ? "Pipelined" : "Inline"; });

// A frame the pass refuses turns the borrow off for the session: the refusal
// is counted and kept, and every frame still comes out, in order, as rendered.
TEST(TeethBorrow, ARefusedFrameLatchesTheBorrowOff) {
  for (const char* pipeline : {"0", "1"}) {
    SCOPED_TRACE(std::string("LE_UTT_PIPELINE_PASTE=") + pipeline);
    Members m(forged("tessera160"));
    Session s(forged("tessera160"), forged("tessera160"), pipeline);
    // The mouth sits a few pixels below this centre, and the window may follow
    // it by one pixel only: the first crop is out of range.
    std::vector<int32_t> st = m.stamp;
    st[6] = 1;
    const double canon[2] = {m.cCanon[0], m.cCanon[1] - 4};
    std::string err;
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(m.attach(s.utt(), err, st.data(), canon), 0) << err;
    ::testing::internal::GetCapturedStderr();
    const Spoken sp = speak(s);
    EXPECT_GT(sp.speech, 0);
    const Stats after = stats(s.utt());
    EXPECT_EQ(after.rc, -1);
    EXPECT_EQ(after.skipped, 1u);
    EXPECT_EQ(after.applied, 0u);
    EXPECT_EQ(after.reason, "shift-out-of-range");

    // Attaching again arms a fresh borrow with fresh counters.
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(m.attach(s.utt(), err), 0) << err;
    ::testing::internal::GetCapturedStderr();
    const Stats again = stats(s.utt());
    EXPECT_EQ(again.rc, 1);
    EXPECT_EQ(again.skipped, 0u);
    EXPECT_EQ(again.reason, "");
  }
}

// An interrupt drops the held crop with its generation; the next utterance
// starts a fresh chain and is composed as before.
TEST(TeethBorrow, InterruptMidUtterance) {
  Members m(forged("tessera160"));
  Session s(forged("tessera160"), forged("tessera160"), "0");
  std::string err;
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(m.attach(s.utt(), err), 0) << err;
  ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(s.waitReady(), 1);
  const std::vector<int16_t> pcm = speech(1.5);
  ASSERT_EQ(le_utt_push_audio(s.utt(), pcm.data(), static_cast<int>(pcm.size())), 1);
  le_utt_frame_info f = s.next();
  while (f.kind != 1) f = s.next();
  for (int i = 0; i < 3; ++i) s.next();
  le_utt_interrupt(s.utt());
  EXPECT_EQ(le_utt_frames_available(s.utt()), 0);
  s.forget();
  // Interrupt ramp, then idle; then a whole utterance again.
  int ramp = 0;
  for (f = s.next(); f.kind != 0; f = s.next()) {
    EXPECT_EQ(f.kind, 2u);
    ++ramp;
  }
  EXPECT_EQ(ramp, 4);
  const uint64_t before = stats(s.utt()).applied;
  const Spoken sp = speak(s);
  const Stats st = stats(s.utt());
  EXPECT_EQ(st.rc, 1) << st.reason;
  EXPECT_EQ(st.applied - before, static_cast<uint64_t>(sp.speech + sp.ramp));
}

}  // namespace
