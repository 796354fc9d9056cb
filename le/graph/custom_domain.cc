#include "le/graph/custom_domain.h"

#include "le/base/ort.h"
#include "le/graph/custom_op.h"
#include "le/graph/gridsample_fast.h"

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
    return d;
  }();
  return domain.get();
}

void addDomain(OrtSessionOptions* options) {
  ort::check(ort::api()->AddCustomOpDomain(options, vantoralDomain()));
}

}  // namespace

void registerGridSampleFast(OrtSessionOptions* options) { addDomain(options); }
void registerWarpDirector(OrtSessionOptions* options) { addDomain(options); }

}  // namespace le
