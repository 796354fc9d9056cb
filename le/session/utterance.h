// The real-time utterance session behind le_utt: speech audio in, finished
// full-size frames out, with the driver video playing as it is between
// utterances and a short ramp back to the driver's own keypoints after each.
//
// Threads: a producer (the state machine: renders crops, hands frames to the
// paste stage), a warm-up thread (creates the engine and the chunk renderer),
// an engine worker (all engine calls) and, with pipelined paste, a paste
// worker; a teeth worker joins them when a teeth borrow is attached to a
// pipelined session. One main mutex guards audio, flags, the output ring and
// statistics; host calls hold it only briefly and never wait on rendering.
#pragma once
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "le/le.h"
#include "le/render/renderer.h"
#include "le/session/engine.h"
#include "le/tessera/stream_borrow.h"

namespace le {

constexpr int kUttRing = 8;        // frames waiting for the host
constexpr int kUttJobs = 8;        // paste jobs waiting for the paste worker
constexpr int kUttMotion = 32;     // motion frames buffered from the engine
constexpr int kKp = 63;            // floats per keypoint block
constexpr uint32_t kNoSeq = 0xFFFFFFFFu;

// Options as resolved at creation.
struct UttOptions {
  std::string motionDir;
  int threads = 0;
  std::string ep;
  std::string steadyModel;  // "-" disables the chunk renderer
  int eager = -1;           // value sent to the engine; -1 none
  bool hybrid = false;
  double silenceS = 0.6;    // < 0: no timeout
  int endRamp = 6;
  int interruptRamp = 4;
  bool pipelinePaste = false;
  bool stageReport = false;
};

}  // namespace le

struct le_utt {
  le_utt(le_ctx* ctx, const le_utt_opts& opts);
  ~le_utt();
  le_utt(const le_utt&) = delete;
  le_utt& operator=(const le_utt&) = delete;

  int ready();
  void pushAudio(const int16_t* samples, int count);
  void endUtterance();
  void interrupt();
  int framesAvailable();
  int pullFrame(uint8_t* buf, size_t bytes, le_utt_frame_info* info);
  void stats(le_utt_stats* out);
  int renderStatus(char* text, int cap, uint64_t* failures);

  // The teeth borrow: attach (throws on refusal) and its reports.
  void tesseraAttach(const uint8_t* bands, int nDonors, const double* cent, const double* cCanon,
                     const double* aperture, const int32_t* stamp, const uint8_t* headPt, size_t headPtLen,
                     const char* headJson, const char* manifestJson);
  int tesseraStats(uint64_t* applied, uint64_t* skipped, char* reason, int reasonLen);
  int tesseraSynthW(double* mean, double* max, uint64_t* frames);
  int tesseraGeometry(char* buf, int cap);

  struct Slot {
    std::vector<uint8_t> rgb;
    uint64_t frameNo = 0;
    uint32_t kind = 0, driverIndex = 0, seq = le::kNoSeq;
    std::array<float, le::kKp> kp{};
  };
  struct Delivered {
    bool valid = false;
    uint32_t kind = 0, driverIndex = 0;
    std::array<float, le::kKp> kp{};
  };
  struct MotionFrame {
    int idx = 0;
    std::array<float, le::kKp> base{}, pred{};
  };
  struct PasteJob {
    std::vector<float> crop;
    bool hasCrop = false;
    uint32_t kind = 0, driverIndex = 0, seq = le::kNoSeq;
    std::array<float, le::kKp> kp{};
    uint64_t gen = 0;
    double enqueueMs = 0;
  };
  // The engine worker's request block (own mutex).
  struct Request {
    bool posted = false, done = false;
    std::vector<float> audio;
    bool reset = false, finish = false;
    int start = 0, direction = 1;
    int eager = 0;
    int maxFrames = 0;
    uint64_t gen = 0;
    int pulled = 0, remaining = 0, total = -1;
    std::vector<int> idx;
    std::vector<float> base, pred;
    std::string error;
  };

 private:
  void warm();
  void run();
  void dispatchLoop();
  void pasteLoop();
  void tessLoop();

  // Producer helpers (producer thread only, unless stated).
  bool collectJob();
  // Ends the current utterance with the frames in hand (the engine failed or
  // stopped bringing frames).
  void abandonUtterance();
  void postRequest(bool ended);
  bool renderSpeech();
  void produceRamp();
  void enterRamp(int length, const std::array<float, le::kKp>& kp, int driverIndex);
  void enqueue(const float* crop, uint32_t kind, int driverIndex, uint32_t seq, const float* kp);
  void enqueueRaw(const float* crop, uint32_t kind, int driverIndex, uint32_t seq, const float* kp, uint64_t gen,
                  double handoverMs);
  void enqueuePipe(const float* crop, uint32_t kind, int driverIndex, uint32_t seq, const float* kp, uint64_t gen);
  PasteJob makeJob(const float* crop, uint32_t kind, int driverIndex, uint32_t seq, const float* kp,
                   uint64_t gen) const;
  // Appends to a job queue of at most kUttJobs, waiting in 2 ms steps; the job
  // is dropped on stop or a new interrupt. The render stage's waits count as
  // its stage-A wait.
  void queueJob(std::deque<PasteJob>& q, std::condition_variable& cv, PasteJob job, bool renderStage);

  // The teeth stage, run by one thread at a time (the producer, or the teeth
  // worker once it runs): the crop goes through the borrow one frame late.
  void teethStage(PasteJob& job);
  void teethForward(PasteJob& job);  // on to the paste; the job is spent
  // Sends the held crop on: with its teeth when the pass still has its frame
  // (deliver), else the pass is flushed and the crop of a stale generation
  // dropped.
  void teethDrainHeld(bool deliver);
  void teethResult(const le::tessera::FrameResult& r);  // onto the held crop
  void teethFail(const std::string& why);
  void teethSyncStats();
  int queuedLocked() const;
  void noteRenderFail(const char* stage, const std::string& what, bool fatal);
  void noteRenderTime(double ms);
  const float* baseRow(int driverIndex) const;
  void stageReport();

  le_ctx* ctx_;
  le::UttOptions opt_;
  int NT_ = 0, W_ = 0, H_ = 0, crop_ = 0;
  std::vector<float> xsTarget_;  // NT x 63, or empty

  // ---- main mutex ----
  std::mutex mu_;
  std::condition_variable cv_;       // producer wake-ups
  std::condition_variable jobCv_;    // paste job available
  std::condition_variable roomCv_;   // room in the ring or the job queue
  std::vector<float> audio_;
  // Ends of utterance in the pushed audio, oldest first: `at` is the audio
  // length when the end came; what follows is the next utterance, first
  // pushed at nextFirstPushMs (-1 until then).
  struct EndMark {
    size_t at = 0;
    double nextFirstPushMs = -1;
  };
  std::deque<EndMark> endMarks_;
  uint64_t gen_ = 0;
  bool stop_ = false;
  double lastPushMs_ = 0, batchFirstPushMs_ = -1;
  le::MotionEngine* engine_ = nullptr;  // published by warm-up
  std::unique_ptr<le::MotionEngine> engineOwned_;
  std::unique_ptr<le::Renderer> chunk_;
  bool engineFailed_ = false;
  std::string engineError_;
  std::array<Slot, le::kUttRing> ring_;
  uint64_t readCount_ = 0, writeCount_ = 0, frameNo_ = 0;
  Delivered last_;
  std::deque<PasteJob> jobs_;
  bool pasteBusy_ = false;
  // statistics
  uint64_t delivered_ = 0, speechDelivered_ = 0, utterances_ = 0;
  double firstLatencyMs_ = 0, renderMs_ = 0;
  bool renderMsSeen_ = false;
  int32_t state_ = 0;
  double firstPushMs_ = 0;
  // render status
  std::string status_;
  uint64_t failures_ = 0;
  bool fatal_ = false;
  // stage timing
  long long jobsC_ = 0, speechRendered_ = 0;
  double stageAms_ = 0, stageAwaitMs_ = 0, stageCms_ = 0, deliverMs_ = 0;

  // teeth borrow: what the host attached and what it did
  std::shared_ptr<le::tessera::StreamBorrow> borrow_;
  uint64_t borrowEpoch_ = 0;  // bumped by every attach
  uint64_t tessApplied_ = 0, tessSkipped_ = 0;
  bool tessFailed_ = false;
  std::string tessReason_, tessGeometry_;
  le::tessera::SynthStats tessSynth_;
  bool tessPipe_ = false;                // the teeth stage runs on the teeth worker
  std::deque<PasteJob> tessJobs_;        // frames waiting for the teeth worker
  bool tessBusy_ = false;
  std::condition_variable tessCv_;
  long long jobsB_ = 0;
  double stageBms_ = 0;

  // ---- teeth stage (its thread only) ----
  std::shared_ptr<le::tessera::StreamBorrow> stageBorrow_;
  uint64_t stageEpoch_ = 0;
  bool held_ = false;
  PasteJob heldJob_;

  // ---- engine request block ----
  std::mutex reqMu_;
  std::condition_variable reqCv_;
  Request req_;
  bool reqStop_ = false;

  // ---- producer-only state ----
  uint64_t seenGen_ = 0;
  std::vector<float> pending_;       // audio not yet handed to the engine
  std::deque<MotionFrame> motion_;
  bool speaking_ = false, ended_ = false, finishSent_ = false, resetPending_ = false;
  int resetStart_ = 0;
  int sentEager_ = 0, hybridEager_ = 3;
  int engineRemaining_ = 0;        // frames the engine said were ready beyond the last pull
  int engineTotal_ = -1;           // frames of the utterance once finished, -1 before
  int pulledThisUtt_ = 0;          // frames pulled from the engine in this utterance
  bool engineAdvanced_ = false;    // the last response pulled something: ask again
  static constexpr int kStalledCalls = 8;  // empty answers after finish before giving up
  int stalledCalls_ = 0;
  bool inFlight_ = false;
  uint32_t speechSeq_ = 0;
  bool spokeThisUtt_ = false;
  int lastSpeechIdx_ = 0;
  std::array<float, le::kKp> lastSpeechKp_{};
  int idleIdx_ = 0;
  int rampLen_ = 0, rampLeft_ = 0;
  std::array<float, le::kKp> rampOffset_{};

  std::thread producer_, warmer_, dispatcher_, paster_, tesser_;
};
