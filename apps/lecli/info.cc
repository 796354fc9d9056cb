// lecli info: what a bundle holds and what this build of the library runs it on.
#include <onnxruntime_c_api.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "apps/lecli/commands.h"
#include "le/bundle/manifest.h"
#include "le/driver/source.h"
#include "le/graph/custom_domain.h"
#include "le/le.h"
#include "le/simd/simd.h"

namespace lecli {
namespace {

// Member names the library asks for, in their older spelling; the resolver
// maps each to the file that holds it (old or canonical name).
const char* const kMembers[] = {
    "manifest.json", "lip_template.v1.json", "pooled64.f16", "P.f16", "fs_red.f16", "M.f32", "P_hevc.mov",
    "mask_512.u8", "drive/xs.f32", "drive/xd.f32", "drive/si.i32", "xs_target.bin", "target_frames.mp4",
    "a2x_meta.json", "a2x_enc_stream.onnx", "a2x_dec.onnx",
};

// A negative result means the resolver failed; its error text is printed in place of a path.
void printMember(const std::string& bundle, const std::string& name) {
  std::vector<char> path(4096);
  int r = le_bundle_resolve_member(bundle.c_str(), name.c_str(), path.data(), path.size());
  const char* state = r == 1 ? "present" : r == 0 ? "absent" : "error";
  std::printf("  %-24s %-8s %s\n", name.c_str(), state, r >= 0 ? path.data() : le_last_error());
}

// True when the runtime call succeeded; a failure's status is released.
bool ok(const OrtApi* api, OrtStatus* st) {
  // A null status is success. A non-null one is released here, so callers only learn that the call
  // failed.
  if (!st) return true;
  api->ReleaseStatus(st);
  return false;
}

// Formats a tensor shape, printing dimensions that are not fixed as "?", e.g. "[1,?,512]".
// Non-tensor types and shape failures get a text in parentheses instead.
std::string dims(const OrtApi* api, const OrtTypeInfo* ti) {
  const OrtTensorTypeAndShapeInfo* tsi = nullptr;
  size_t n = 0;
  if (!ok(api, api->CastTypeInfoToTensorInfo(ti, &tsi)) || !tsi || !ok(api, api->GetDimensionsCount(tsi, &n)))
    return "(not a tensor)";
  std::vector<int64_t> d(n);
  if (!ok(api, api->GetDimensions(tsi, d.data(), n))) return "(no shape)";
  std::string s = "[";
  for (size_t i = 0; i < n; ++i) s += (i ? "," : "") + (d[i] < 0 ? std::string("?") : std::to_string(d[i]));
  return s + "]";
}

// The director's declared inputs and outputs, read by opening it in ONNX
// Runtime with the library's custom domain registered (graphs may carry it).
void printDirector(const std::string& path) {
  // The error lambda prints the runtime's message and releases the status. Every call that creates
  // a handle goes through it, so a failed step stops the steps after it.
  const OrtApi* api = OrtGetApiBase()->GetApi(ORT_API_VERSION);
  OrtEnv* env = nullptr;
  OrtSessionOptions* opts = nullptr;
  OrtSession* session = nullptr;
  auto fail = [&](OrtStatus* st) {
    if (!st) return false;
    std::printf("  cannot open: %s\n", api->GetErrorMessage(st));
    api->ReleaseStatus(st);
    return true;
  };
  // Short-circuits: session options are created only after the environment exists, and the session
  // only after both.
  if (!fail(api->CreateEnv(ORT_LOGGING_LEVEL_ERROR, "lecli", &env)) && !fail(api->CreateSessionOptions(&opts))) {
    // Registered on the options before CreateSession, so a graph that uses the library's custom
    // operators can be loaded.
    le::registerGridSampleFast(opts);
    if (!fail(api->CreateSession(env, path.c_str(), opts, &session))) {
      OrtAllocator* alloc = nullptr;
      // The default allocator owns the input and output name strings, and each name is freed with
      // it after printing.
      ok(api, api->GetAllocatorWithDefaultOptions(&alloc));
      // The first pass lists inputs and the second lists outputs. Without an allocator neither
      // pass runs.
      for (int out = 0; out < 2 && alloc; ++out) {
        size_t n = 0;
        // A failed count skips only that side, so inputs can still print when outputs cannot be
        // counted.
        if (!ok(api, out ? api->SessionGetOutputCount(session, &n) : api->SessionGetInputCount(session, &n))) continue;
        for (size_t i = 0; i < n; ++i) {
          char* name = nullptr;
          OrtTypeInfo* ti = nullptr;
          bool named = ok(api, out ? api->SessionGetOutputName(session, i, alloc, &name)
                                   : api->SessionGetInputName(session, i, alloc, &name));
          bool typed = ok(api, out ? api->SessionGetOutputTypeInfo(session, i, &ti)
                                   : api->SessionGetInputTypeInfo(session, i, &ti));
          std::printf("  %-6s %-12s %s\n", out ? "output" : "input", named ? name : "?",
                      typed ? dims(api, ti).c_str() : "?");
          if (ti) api->ReleaseTypeInfo(ti);
          if (name) alloc->Free(alloc, name);
        }
      }
    }
  }
  // Each handle is released only if it was created, which covers an early failure at any step.
  if (session) api->ReleaseSession(session);
  if (opts) api->ReleaseSessionOptions(opts);
  if (env) api->ReleaseEnv(env);
}

}  // namespace

int cmdInfo(const Args& a) {
  // The model key becomes the member name, so the default "render" looks up "model_render.onnx".
  const std::string model = a.get("--model", "render");
  // loadManifest reports failure by throwing, which main turns into exit status 1.
  le::Manifest m = le::loadManifest(a.bundle);
  std::printf("bundle      %s\n", m.dir.c_str());
  std::printf("agent       %s\n", m.agent.c_str());
  std::printf("canvas      %dx%d, crop %d, %d source frame(s), %d drive frame(s)\n", m.W, m.H, m.crop, m.NT,
              m.frames);
  std::printf("paste space %dx%d; unsharp amount %.3g sigma %.3g ksize %d\n", m.M_src_w, m.M_src_h,
              m.unsharp.amount, m.unsharp.sigma, m.unsharp.ksize);
  std::printf("lip template %s\n", m.lipTemplate.empty() ? "absent" : "present");
  std::printf("members\n");
  for (const char* name : kMembers) printMember(a.bundle, name);
  const std::string modelName = "model_" + model + ".onnx";
  printMember(a.bundle, modelName);
  std::vector<char> modelPath(4096);
  // Resolved a second time only to get the path for the director section. The status was already
  // printed by printMember.
  le_bundle_resolve_member(a.bundle.c_str(), modelName.c_str(), modelPath.data(), modelPath.size());
  std::printf("director %s\n", modelPath.data());
  printDirector(modelPath.data());
  std::printf("runtime\n");
  std::printf("  onnxruntime %s\n", OrtGetApiBase()->GetVersionString());
  std::printf("  highway     %s\n", le::simd::target());
  std::printf("  decoder     %s\n", le::movieDecoderBuild().c_str());

  // The director ep is what a context picks: create one and report it.
  le_ctx* ctx = le_create(a.bundle.c_str(), model.c_str(), static_cast<int>(a.getInt("--threads", 0)),
                          libraryEp(a).c_str());
  if (!ctx) {
    std::printf("context     FAILED: %s\n", le_last_error());
    std::fprintf(stderr, "lecli: %s\n", le_last_error());
    // The usage document is still printed after a failure, so --usage shows the counts of a run
    // that did not open a context.
    if (a.has("--usage")) printUsage();
    return 1;
  }
  const std::string ep = libraryEp(a);
  // An empty library ep is what "cpu" or an omitted --ep maps to.
  if (ep.empty())
    std::printf("context     ok, director ep=cpu\n");
  else  // a provider may fall back; the library's own line says which one runs
    std::printf("context     ok, director ep '%s' asked for (--verbose shows the one in use)\n", ep.c_str());
  le_destroy(ctx);
  if (a.has("--usage")) printUsage();
  return 0;
}

}  // namespace lecli
