/*
 * Builds the custom operator domain "pockettts" for inference sessions. PocketOp fills one
 * descriptor per kernel class, and each descriptor is a function-local static.
 * make_pocket_op_domain adds five of them to a new domain. register_pocket_ops makes that domain
 * once under a mutex and attaches it to each session's options. The descriptors and the domain are
 * never freed, so the runtime can keep their addresses for the life of the process.
 */
#include "speech/ops/pocket_ops.h"

#include <climits>
#include <cstring>
#include <mutex>

#include "speech/ops/attention_tail.h"
#include "speech/ops/conv_operators.h"
#include "speech/ops/decoder_attention_tail.h"

namespace pimlet::pocket_tts {
namespace {

// One operator descriptor of API version 24 with every member set: the runtime reads members up to the
// declared version, and one left unset crashes session creation.
template <class Kernel>
struct PocketOp : OrtCustomOp {
  PocketOp() : OrtCustomOp{} {
    version = kOrtApiVersion;
    // Kernel info is not read; each kernel is built by its default constructor, and KernelDestroy
    // below deletes what this allocates.
    CreateKernel = [](const OrtCustomOp*, const OrtApi*, const OrtKernelInfo*) -> void* { return new Kernel(); };
    GetName = [](const OrtCustomOp*) { return Kernel::kName; };
    GetExecutionProviderType = [](const OrtCustomOp*) { return "CPUExecutionProvider"; };
    GetInputType = [](const OrtCustomOp*, std::size_t index) { return Kernel::input_type(index); };
    GetInputTypeCount = [](const OrtCustomOp*) { return Kernel::kInputs; };
    // Every output of every operator is declared float, whatever its index.
    GetOutputType = [](const OrtCustomOp*, std::size_t) { return ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT; };
    GetOutputTypeCount = [](const OrtCustomOp*) { return Kernel::kOutputs; };
    // The runtime passes back the pointer CreateKernel returned, so the cast restores the same
    // Kernel type.
    KernelCompute = [](void* kernel, OrtKernelContext* context) { static_cast<Kernel*>(kernel)->compute(context); };
    KernelDestroy = [](void* kernel) { delete static_cast<Kernel*>(kernel); };
    GetInputCharacteristic = [](const OrtCustomOp*, std::size_t) { return INPUT_OUTPUT_REQUIRED; };
    GetOutputCharacteristic = [](const OrtCustomOp*, std::size_t) { return INPUT_OUTPUT_REQUIRED; };
    GetInputMemoryType = [](const OrtCustomOp*, std::size_t) { return OrtMemTypeDefault; };
    GetVariadicInputMinArity = [](const OrtCustomOp*) { return 1; };
    GetVariadicInputHomogeneity = [](const OrtCustomOp*) { return 1; };
    GetVariadicOutputMinArity = [](const OrtCustomOp*) { return 1; };
    GetVariadicOutputHomogeneity = [](const OrtCustomOp*) { return 1; };
    CreateKernelV2 = nullptr;
    KernelComputeV2 = nullptr;
    InferOutputShapeFn = nullptr;
    GetStartVersion = [](const OrtCustomOp*) { return 1; };
    // Start 1 and end INT_MAX make the operator match every opset version of the domain.
    GetEndVersion = [](const OrtCustomOp*) { return INT_MAX; };
    GetMayInplace = nullptr;
    ReleaseMayInplace = nullptr;
    GetAliasMap = nullptr;
    ReleaseAliasMap = nullptr;
  }
};

template <class Kernel>
OrtCustomOp* descriptor() {
  // One static descriptor per Kernel type, built on first call, so the same address goes into the
  // domain.
  static PocketOp<Kernel> op;
  return &op;
}

}  // namespace

OrtCustomOpDomain* make_pocket_op_domain() {
  const OrtApi& api = ort_api();
  OrtCustomOpDomain* domain = nullptr;
  Ort::ThrowOnError(api.CreateCustomOpDomain("pockettts", &domain));
  for (OrtCustomOp* op : {descriptor<AttentionTailKernel>(), descriptor<DecoderAttentionTailKernel>(),
                          descriptor<ConvTransposeOverlapKernel>(), descriptor<AccelConvOp>(),
                          descriptor<AccelConvEluOp>()}) {
    // On the first refused add, the half-built domain is released before the status is thrown, so
    // it is not leaked.
    if (OrtStatus* status = api.CustomOpDomain_Add(domain, op)) {
      api.ReleaseCustomOpDomain(domain);
      Ort::ThrowOnError(status);
    }
  }
  return domain;
}

void register_pocket_ops(Ort::SessionOptions& options) {
  // Made once; a failure leaves it unmade so that the next call tries again.
  static std::mutex lock;
  static OrtCustomOpDomain* domain = nullptr;
  {
    std::lock_guard<std::mutex> guard(lock);
    // The lock covers only creation: AddCustomOpDomain runs after it, so concurrent callers add
    // the same domain to their own options.
    if (domain == nullptr) domain = make_pocket_op_domain();
  }
  Ort::ThrowOnError(ort_api().AddCustomOpDomain(options, domain));
}

}  // namespace pimlet::pocket_tts
