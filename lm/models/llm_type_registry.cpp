#include "lm/models/llm_type_registry.h"

#include "lm/models/families/gemma.h"
#include "lm/models/families/gemma2.h"
#include "lm/models/families/gemma3_text.h"
#include "lm/models/families/gemma3n.h"
#include "lm/models/families/mimo.h"
#include "lm/models/families/minicpm.h"
#include "lm/models/families/mistral3.h"
#include "lm/models/families/nanochat.h"
#include "lm/models/families/olmo2.h"
#include "lm/models/families/olmo3.h"
#include "lm/models/families/olmoe.h"
#include "lm/models/families/openelm.h"
#include "lm/models/families/phi.h"
#include "lm/models/families/phi3.h"
#include "lm/models/families/phimoe.h"
#include "lm/models/families/qwen2.h"
#include "lm/models/families/qwen3.h"
#include "lm/models/families/qwen3_moe.h"
#include "lm/models/families/smollm3.h"
#include "lm/models/families/starcoder2.h"
#include "lm/models/families/apertus.h"
#include "lm/models/families/baichuan_m1.h"
#include "lm/models/families/bitnet.h"
#include "lm/models/families/cohere.h"
#include "lm/models/families/ernie45.h"
#include "lm/models/families/exaone4.h"
#include "lm/models/families/falcon_h1.h"
#include "lm/models/families/glm4.h"
#include "lm/models/families/granite.h"
#include "lm/models/families/granite_moe_hybrid.h"
#include "lm/models/families/internlm2.h"
#include "lm/models/families/jamba.h"
#include "lm/models/families/lille130m.h"
#include "lm/models/families/lfm2.h"
#include "lm/models/families/lfm2_moe.h"
#include "lm/models/families/qwen35.h"
#include "lm/models/families/qwen3next.h"
#include "lm/models/families/minimax.h"
#include "lm/models/families/nemotron_h.h"
#include "lm/models/families/deepseek_v3.h"
#include "lm/models/families/glm4_moe.h"
#include "lm/models/families/glm4_moe_lite.h"
#include "lm/models/families/gpt_oss.h"
#include "lm/models/families/mimo_v2_flash.h"
#include "lm/models/families/afmoe.h"
#include "lm/models/families/bailing_moe.h"
#include "lm/models/families/llama.h"
#include "lm/runtime/factory/model_factory.h"

namespace lm::LLMTypeRegistry {

namespace {

// Decodes the family's configuration from the whole file and builds the network.
template <class Configuration, class Model>
std::shared_ptr<LanguageModel> create(const std::string& configData) {
  return std::make_shared<Model>(Configuration::decode(parseConfigJSON(configData)));
}

// A type of the table whose family this build does not contain.
ModelTypeRegistry::Creator unsupported(const std::string& type) {
  return [type](const std::string&) -> std::shared_ptr<LanguageModel> {
    throw ModelFactoryError::unsupportedModelType(type);
  };
}

struct Entry {
  const char* type;
  ModelTypeRegistry::Creator creator;  // empty: family not built
};

const std::vector<Entry>& table() {
  static const std::vector<Entry> entries = {
      {"mistral", create<LlamaConfiguration, LlamaModel>},
      {"llama", create<LlamaConfiguration, LlamaModel>},
      {"phi", create<PhiConfiguration, PhiModel>},
      {"phi3", create<Phi3Configuration, Phi3Model>},
      {"phimoe", create<PhiMoEConfiguration, PhiMoEModel>},
      {"gemma", create<GemmaConfiguration, GemmaModel>},
      {"gemma2", create<Gemma2Configuration, Gemma2Model>},
      {"gemma3", create<Gemma3TextConfiguration, Gemma3TextModel>},
      {"gemma3_text", create<Gemma3TextConfiguration, Gemma3TextModel>},
      {"gemma3n", create<Gemma3nTextConfiguration, Gemma3nTextModel>},
      {"qwen2", create<Qwen2Configuration, Qwen2Model>},
      {"qwen3", create<Qwen3Configuration, Qwen3Model>},
      {"qwen3_moe", create<Qwen3MoEConfiguration, Qwen3MoEModel>},
      {"qwen3_next", create<Qwen3NextConfiguration, Qwen3NextModel>},
      {"qwen3_5", create<Qwen35Configuration, Qwen35Model>},
      {"qwen3_5_moe", create<Qwen35Configuration, Qwen35MoEModel>},
      {"minicpm", create<MiniCPMConfiguration, MiniCPMModel>},
      {"starcoder2", create<Starcoder2Configuration, Starcoder2Model>},
      {"cohere", create<CohereConfiguration, CohereModel>},
      {"openelm", create<OpenElmConfiguration, OpenELMModel>},
      {"internlm2", create<InternLM2Configuration, InternLM2Model>},
      {"deepseek_v3", create<DeepseekV3Configuration, DeepseekV3Model>},
      {"granite", create<GraniteConfiguration, GraniteModel>},
      {"granitemoehybrid", create<GraniteMoeHybridConfiguration, GraniteMoeHybridModel>},
      {"mimo", create<MiMoConfiguration, MiMoModel>},
      {"mimo_v2_flash", create<MiMoV2FlashConfiguration, MiMoV2FlashModel>},
      {"minimax", create<MiniMaxConfiguration, MiniMaxModel>},
      {"glm4", create<GLM4Configuration, GLM4Model>},
      {"glm4_moe", create<GLM4MoEConfiguration, GLM4MoEModel>},
      {"glm4_moe_lite", create<GLM4MoELiteConfiguration, GLM4MoELiteModel>},
      {"acereason", create<Qwen2Configuration, Qwen2Model>},
      {"falcon_h1", create<FalconH1Configuration, FalconH1Model>},
      {"bitnet", create<BitnetConfiguration, BitnetModel>},
      {"smollm3", create<SmolLM3Configuration, SmolLM3Model>},
      {"ernie4_5", create<Ernie45Configuration, Ernie45Model>},
      {"lfm2", create<LFM2Configuration, LFM2Model>},
      {"baichuan_m1", create<BaichuanM1Configuration, BaichuanM1Model>},
      {"exaone4", create<Exaone4Configuration, Exaone4Model>},
      {"gpt_oss", create<GPTOSSConfiguration, GPTOSSModel>},
      {"lille-130m", create<Lille130mConfiguration, Lille130mModel>},
      {"olmoe", create<OlmoEConfiguration, OlmoEModel>},
      {"olmo2", create<Olmo2Configuration, Olmo2Model>},
      {"olmo3", create<Olmo3Configuration, Olmo3Model>},
      {"bailing_moe", create<BailingMoeConfiguration, BailingMoeModel>},
      {"lfm2_moe", create<LFM2MoEConfiguration, LFM2MoEModel>},
      {"nanochat", create<NanoChatConfiguration, NanoChatModel>},
      {"nemotron_h", create<NemotronHConfiguration, NemotronHModel>},
      {"afmoe", create<AfMoEConfiguration, AfMoEModel>},
      {"jamba", create<JambaConfiguration, JambaModel>},
      {"jamba_3b", create<JambaConfiguration, JambaModel>},
      {"mistral3", create<Mistral3TextConfiguration, Mistral3TextModel>},
      {"apertus", create<ApertusConfiguration, ApertusModel>},
  };
  return entries;
}

}  // namespace

const std::vector<std::string>& modelTypes() {
  static const std::vector<std::string> types = [] {
    std::vector<std::string> out;
    for (const auto& e : table()) out.emplace_back(e.type);
    return out;
  }();
  return types;
}

std::map<std::string, ModelTypeRegistry::Creator> creators() {
  std::map<std::string, ModelTypeRegistry::Creator> out;
  for (const auto& e : table()) out.emplace(e.type, e.creator ? e.creator : unsupported(e.type));
  return out;
}

ModelTypeRegistry& shared() {
  static ModelTypeRegistry* registry = new ModelTypeRegistry(creators());
  return *registry;
}

}  // namespace lm::LLMTypeRegistry
