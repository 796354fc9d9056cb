#include "le/graph/custom_domain.h"

#include "le/base/ort.h"
#include "le/graph/custom_op.h"
#include "le/graph/gridsample_fast.h"
#include "le/graph/warp_director.h"

namespace le {
namespace {

OrtCustomOpDomain* vantoralDomain() {
  // Built under the static-initialisation guard: concurrent first uses wait for one.
  static const ort::CustomOpDomain domain = [] {
    const OrtApi* a = ort::api();
    OrtCustomOpDomain* raw = nullptr;
    ort::check(a->CreateCustomOpDomain(kVantoralDomain, &raw));
    ort::CustomOpDomain d(raw);
    ort::check(a->CustomOpDomain_Add(raw, customOp<GridSampleFastKernel>()));
    // WarpDirector's kernel is added here the same way, so that one domain carries both.
    ort::check(a->CustomOpDomain_Add(raw, customOp<WarpKernel>()));
    return d;
  }();
  return domain.get();
}

// The runtime refuses to create a session from options that carry the same
// domain twice, so the options remember (in their own config map, which
// travels with copies) that the domain is on board, and a second call is a no-op.
constexpr const char* kRegisteredKey = "le.custom_op_domain.com.vantoral";

void addDomain(OrtSessionOptions* options) {
  const OrtApi* a = ort::api();
  int has = 0;
  ort::check(a->HasSessionConfigEntry(options, kRegisteredKey, &has));
  if (has) return;
  ort::check(a->AddCustomOpDomain(options, vantoralDomain()));
  ort::check(a->AddSessionConfigEntry(options, kRegisteredKey, "1"));
}

}  // namespace

void registerGridSampleFast(OrtSessionOptions* options) { addDomain(options); }
void registerWarpDirector(OrtSessionOptions* options) { addDomain(options); }

}  // namespace le
