// Mixture-of-experts decoding on the OLMoE-1B-7B layout (hidden 2048, 16 heads, 64 experts of
// intermediate 1024, 8 chosen per token, vocabulary 50304) with random weights quantized to
// 4 bits (group 64, bfloat16 steps): decode tokens per second, the bytes a token reads (the
// attention, router, embedding and head weights, and the gate, up and down matrices of its
// chosen experts in every layer) and their rate against the read bandwidth measured in the
// same run. 16 layers take about 4 GB; --layers N builds fewer.
//
//     bench_moe [--layers 16] [--threads N]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench_util.h"
#include "lm/models/families/olmoe.h"
#include "lm/runtime/generate/token_iterator.h"
#include "mx/nn/nested.h"
#include "mx/nn/quantized.h"
#include "mx/ops.h"
#include "mx/parallel.h"
#include "mx/random.h"
#include "mx/transforms.h"

namespace {

constexpr int kHidden = 2048, kExperts = 64, kChosen = 8, kExpertWidth = 1024, kVocabulary = 50304;
constexpr int kPrompt = 32, kTokens = 64;

lm::OlmoEConfiguration olmoe(int layers) {
  const std::string json = std::string(R"({"model_type":"olmoe","hidden_size":2048,"num_hidden_layers":)") +
                                        std::to_string(layers) +
                                        R"(,"intermediate_size":1024,"num_attention_heads":16,"num_key_value_heads":16,)"
                                        R"("rms_norm_eps":1e-5,"vocab_size":50304,"rope_theta":10000,)"
                                        R"("tie_word_embeddings":false,"num_experts":64,"num_experts_per_tok":8,)"
                                        R"("norm_topk_prob":false,"max_position_embeddings":4096})";
  return lm::OlmoEConfiguration::decode(std::string_view(json));
}

}  // namespace

int main(int argc, char** argv) {
  int layers = 16;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--layers") == 0) layers = std::max(1, std::atoi(argv[i + 1]));
    else if (std::strcmp(argv[i], "--threads") == 0) mx::set_num_threads(std::max(1, std::atoi(argv[i + 1])));
    else {
      std::fprintf(stderr, "usage: bench_moe [--layers 16] [--threads N]\n");
      return 2;
    }
  }
  auto model = std::make_shared<lm::OlmoEModel>(olmoe(layers));
  model->apply([](const mx::array& a) { return mx::astype(a, mx::bfloat16); });
  mx::nn::quantize(*model, 64, 4);
  double all = 0, experts = 0;
  for (const auto& [name, a] : mx::nn::flatten(model->parameters())) {
    mx::eval(a);
    all += static_cast<double>(a.nbytes());
    if (name.find("switch_mlp") != std::string::npos) experts += static_cast<double>(a.nbytes());
  }
  // each token reads the embedding row only, not the whole table
  double embedding = 0;
  for (const auto& [name, a] : mx::nn::flatten(model->model->embedTokens->parameters())) embedding += a.nbytes();
  const double perToken =
      all - experts - embedding + experts * kChosen / kExperts + embedding / kVocabulary;

  lm::GenerateParameters parameters;
  parameters.temperature = 0;
  parameters.maxTokens = 3 * kTokens + 8;
  auto prompt = mx::random::randint(0, kVocabulary, {kPrompt}, mx::int32, mx::random::key(1));
  lm::TokenIterator it(lm::LMInput(prompt), model, std::nullopt, parameters);
  for (int i = 0; i < 8; ++i) it.next();
  double rate = 0, bandwidth = 0;
  for (int round = 0; round < 2; ++round) {
    const double t0 = bench::now_seconds();
    for (int i = 0; i < kTokens; ++i) it.next();
    rate = std::max(rate, kTokens / (bench::now_seconds() - t0));
    bandwidth = std::max(bandwidth, bench::memory_read_bandwidth_gbs(std::size_t(1) << 30, 3));
    for (int i = 0; i < 4; ++i) it.next();
  }
  bench::report("moe_threads", mx::num_threads());
  bench::report("moe_layers", layers);
  bench::report("moe_weight_gb", all / 1e9);
  bench::report("moe_read_gb_per_token", perToken / 1e9);
  bench::report("moe_decode_tokens_per_s", rate);
  bench::report("moe_read_bandwidth_gbs", bandwidth);
  bench::report("moe_decode_read_gbs", perToken * rate / 1e9);
  bench::report("moe_decode_bw_ratio", perToken * rate / (bandwidth * 1e9));
  return 0;
}
