#pragma once
// The Llama-3.2-1B-shaped model folder the model benchmarks share (hidden 2048, intermediate
// 8192, 16 layers, 32 heads, 8 key/value heads, vocabulary 128256, tied embeddings, random
// weights), written once in 4-bit group-64 or bfloat16 and reused by later runs.
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "bench_util.h"
#include "model_fixtures.h"

namespace bench {

inline fixtures::LlamaFixture llama1B(bool quantized) {
  fixtures::LlamaFixture f;
  f.hiddenSize = 2048;
  f.intermediateSize = 8192;
  f.layers = 16;
  f.heads = 32;
  f.kvHeads = 8;
  f.headDim = 64;
  f.vocabSize = 128256;
  f.tieWordEmbeddings = true;
  f.ropeTheta = 500000.0;
  f.maxPositionEmbeddings = 131072;
  f.ropeScaling = nlohmann::json{{"factor", 32.0},
                                 {"high_freq_factor", 4.0},
                                 {"low_freq_factor", 1.0},
                                 {"original_max_position_embeddings", 8192},
                                 {"rope_type", "llama3"}};
  f.dtype = mx::bfloat16;
  if (quantized) f.quantization = fixtures::Quantization{64, 4};
  f.seed = 7;
  return f;
}

// $TMPDIR/quorlan-bench-llama (or /tmp/...): where the folders are kept between runs.
inline std::filesystem::path llamaBenchDir() {
  const char* tmp = std::getenv("TMPDIR");
  return std::filesystem::path(tmp && *tmp ? tmp : "/tmp") / "quorlan-bench-llama";
}

inline std::filesystem::path llama1BFolder(const std::filesystem::path& dir, bool quantized) {
  return dir / (quantized ? "Llama-3.2-1B-like-4bit" : "Llama-3.2-1B-like-bf16");
}

// Writes the folder unless a complete one is there already.
inline void ensureLlama1BFolder(const std::filesystem::path& folder, bool quantized) {
  if (std::filesystem::exists(folder / "complete")) return;
  std::filesystem::remove_all(folder);
  const double t0 = now_seconds();
  fixtures::writeLlamaFolder(folder, llama1B(quantized));
  fixtures::writeText(folder / "complete", "");
  std::fprintf(stderr, "wrote %s in %.1f s\n", folder.c_str(), now_seconds() - t0);
}

}  // namespace bench
