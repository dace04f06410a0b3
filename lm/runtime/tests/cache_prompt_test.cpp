// Prompt-cache files: save and load every cache kind, the file layout, and malformed
// files refused.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "cache_test_util.h"
#include "lm/runtime/cache/arrays_cache.h"
#include "lm/runtime/cache/chunked_kv_cache.h"
#include "lm/runtime/cache/prompt_cache.h"
#include "lm/runtime/cache/quantized_kv_cache.h"
#include "lm/runtime/cache/rotating_kv_cache.h"

using namespace lm;
using lmt::positionsOf;
using lmt::tagged;

namespace {

class PromptCacheFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("lm_prompt_cache_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string path(const std::string& name = "cache.safetensors") const { return (dir_ / name).string(); }

  std::filesystem::path dir_;
};

void feed(KVCache& c, int n) { c.update(tagged(static_cast<int>(c.offset()), n), tagged(static_cast<int>(c.offset()), n)); }

// Same kind, offset, meta-state and state arrays.
void expectSameCache(const KVCache& a, const KVCache& b, const std::string& what) {
  EXPECT_EQ(a.className(), b.className()) << what;
  EXPECT_EQ(a.offset(), b.offset()) << what;
  EXPECT_EQ(a.metaState(), b.metaState()) << what;
  auto sa = a.state(), sb = b.state();
  ASSERT_EQ(sa.size(), sb.size()) << what;
  for (size_t i = 0; i < sa.size(); ++i) {
    EXPECT_EQ(sa[i].shape(), sb[i].shape()) << what << " array " << i;
    EXPECT_EQ(sa[i].dtype(), sb[i].dtype()) << what << " array " << i;
    EXPECT_EQ(lmt::values(sa[i]), lmt::values(sb[i])) << what << " array " << i;
  }
  auto* la = dynamic_cast<const CacheList*>(&a);
  auto* lb = dynamic_cast<const CacheList*>(&b);
  ASSERT_EQ(la == nullptr, lb == nullptr) << what;
  if (la) {
    ASSERT_EQ(la->caches().size(), lb->caches().size()) << what;
    for (size_t i = 0; i < la->caches().size(); ++i)
      expectSameCache(*la->caches()[i], *lb->caches()[i], what + " member " + std::to_string(i));
  }
  auto* aa = dynamic_cast<const ArraysCache*>(&a);
  auto* ab = dynamic_cast<const ArraysCache*>(&b);
  ASSERT_EQ(aa == nullptr, ab == nullptr) << what;
  if (aa) {
    ASSERT_EQ(aa->slotCount(), ab->slotCount()) << what;
    for (size_t i = 0; i < aa->slotCount(); ++i) EXPECT_EQ((*aa)[i].has_value(), (*ab)[i].has_value()) << what;
  }
}

template <typename F>
std::string errorOf(F&& f) {
  try {
    f();
  } catch (const KVCacheError& e) {
    return e.message();
  }
  return "<no error>";
}

}  // namespace

TEST_F(PromptCacheFiles, EveryKindRoundTrips) {
  auto simple = std::make_shared<KVCacheSimple>();
  feed(*simple, 7);
  auto emptySimple = std::make_shared<KVCacheSimple>();
  auto ring = std::make_shared<RotatingKVCache>(4, 1, 256);
  feed(*ring, 3);
  for (int i = 0; i < 4; ++i) feed(*ring, 1);  // wrapped
  auto quantized = std::make_shared<QuantizedKVCache>(32, 4);
  quantized->updateQuantized(lmt::randomNormal({1, 2, 5, 64}, 1), lmt::randomNormal({1, 2, 5, 64}, 2));
  auto chunked = std::make_shared<ChunkedKVCache>(4);
  feed(*chunked, 10);
  chunked->maybeTrimFront();
  feed(*chunked, 2);  // start 6, storage 256 with 6 in use
  auto mamba = std::make_shared<MambaCache>();
  mamba->setSlot(1, mx::array({1.0f, 2.0f}, {1, 2}));
  auto slots = std::make_shared<ArraysCache>(3);
  slots->setSlot(0, mx::array({3.0f}));
  slots->setSlot(2, mx::array({4.0f, 5.0f}));
  auto listRing = std::make_shared<RotatingKVCache>(8);
  feed(*listRing, 2);
  auto innerMamba = std::make_shared<MambaCache>();
  innerMamba->setSlot(0, mx::array({6.0f}));
  auto list = std::make_shared<CacheList>(KVCacheList{innerMamba, listRing, std::make_shared<KVCacheSimple>()});
  auto nested = std::make_shared<CacheList>(KVCacheList{std::make_shared<CacheList>(KVCacheList{simple}), mamba});
  auto emptyList = std::make_shared<CacheList>(KVCacheList{});
  auto trailingEmpty = std::make_shared<KVCacheSimple>();

  KVCacheList caches{simple, emptySimple, ring, quantized, chunked, mamba, slots, list, nested, emptyList, trailingEmpty};
  savePromptCache(path(), caches, {{"model", "tiny"}});
  auto [loaded, meta] = loadPromptCache(path());
  EXPECT_EQ(meta, (PromptCacheMetadata{{"model", "tiny"}}));
  ASSERT_EQ(loaded.size(), caches.size());
  for (size_t i = 0; i < caches.size(); ++i) expectSameCache(*caches[i], *loaded[i], "cache " + std::to_string(i));

  // The restored caches continue as the originals do.
  auto* lc = dynamic_cast<ChunkedKVCache*>(loaded[4].get());
  ASSERT_TRUE(lc);
  EXPECT_EQ(lc->startPosition(), 6);
  EXPECT_EQ(lc->offset(), 12);
  auto [k, v] = lc->update(tagged(12, 1), tagged(12, 1));
  EXPECT_EQ(positionsOf(k), (std::vector<int>{6, 7, 8, 9, 10, 11, 12}));
  auto* lr = dynamic_cast<RotatingKVCache*>(loaded[2].get());
  ASSERT_TRUE(lr);
  auto want = ring->update(tagged(7, 1), tagged(7, 1));
  auto got = lr->update(tagged(7, 1), tagged(7, 1));
  EXPECT_EQ(positionsOf(got.first), positionsOf(want.first));
  auto* lq = dynamic_cast<QuantizedKVCache*>(loaded[3].get());
  ASSERT_TRUE(lq);
  EXPECT_EQ(lq->groupSize(), 32);
  EXPECT_EQ(lq->bits(), 4);
  EXPECT_FALSE(loaded[1]->offset());
  EXPECT_TRUE(loaded[1]->state().empty());
}

TEST_F(PromptCacheFiles, FileLayout) {
  auto a = std::make_shared<KVCacheSimple>();
  auto b = std::make_shared<KVCacheSimple>();
  feed(*a, 3);
  feed(*b, 2);
  savePromptCache(path(), {a, b, std::make_shared<ChunkedKVCache>(std::nullopt), std::make_shared<MambaCache>()});
  auto [tensors, meta] = mx::load_safetensors(path());
  std::set<std::string> names;
  for (auto& [n, t] : tensors) names.insert(n);
  EXPECT_EQ(names, (std::set<std::string>{"0.0", "0.1", "1.0", "1.1"}));
  EXPECT_EQ(tensors.at("1.1").shape(), (mx::Shape{1, 2, 2, 4}));
  EXPECT_EQ(meta, (std::unordered_map<std::string, std::string>{{"0.0.0", ""},
                                                                {"0.1.0", ""},
                                                                {"0.2.0", "None"},
                                                                {"0.2.1", "0"},
                                                                {"0.3.0", "2"},
                                                                {"2.0", "KVCache"},
                                                                {"2.1", "KVCache"},
                                                                {"2.2", "ChunkedKVCache"},
                                                                {"2.3", "MambaCache"}}));

  savePromptCache(path("empty.safetensors"), {}, {{"k", "v"}});
  auto [t2, m2] = mx::load_safetensors(path("empty.safetensors"));
  EXPECT_TRUE(t2.empty());
  EXPECT_EQ(m2, (std::unordered_map<std::string, std::string>{{"1.k", "v"}}));
  auto [l2, md2] = loadPromptCache(path("empty.safetensors"));
  EXPECT_TRUE(l2.empty());
  EXPECT_EQ(md2, (PromptCacheMetadata{{"k", "v"}}));
}

TEST_F(PromptCacheFiles, CallerMetadataKeysRoundTripVerbatim) {
  PromptCacheMetadata md{{"a.b", "1"}, {"a..b", "2"}, {".lead", "3"}, {"trail.", "4"}, {"", "5"}, {"...", "6"},
                         {"2.0", "7"}, {"1.x", "8"}};
  savePromptCache(path(), {}, md);
  EXPECT_EQ(loadPromptCache(path()).second, md);
}

TEST_F(PromptCacheFiles, TrimWholeLists) {
  auto a = std::make_shared<KVCacheSimple>();
  auto b = std::make_shared<KVCacheSimple>();
  feed(*a, 10);
  feed(*b, 10);
  EXPECT_TRUE(canTrimPromptCache({}));
  EXPECT_EQ(trimPromptCache({}, 3), 0);
  KVCacheList mixed{a, std::make_shared<MambaCache>()};
  EXPECT_FALSE(canTrimPromptCache(mixed));
  EXPECT_EQ(trimPromptCache(mixed, 4), 0);
  EXPECT_EQ(a->offset(), 10);
  EXPECT_EQ(trimPromptCache({a, b}, 4), 4);
  EXPECT_EQ(a->offset(), 6);
  EXPECT_EQ(b->offset(), 6);
}

TEST_F(PromptCacheFiles, MalformedFilesAreRefused) {
  using Tensors = std::unordered_map<std::string, mx::array>;
  using Meta = std::unordered_map<std::string, std::string>;
  const mx::array kv = tagged(0, 3);
  auto simple = [&](Tensors extra = {}) {
    Tensors t{{"0.0", kv}, {"0.1", kv}};
    for (auto& [k, v] : extra) t.insert_or_assign(k, v);
    return t;
  };
  auto q = quantizeAffine(lmt::randomNormal({1, 2, 3, 64}, 3), 64, 4);
  Tensors quantTensors{{"0.0", q.packed}, {"0.1", q.scales}, {"0.2", *q.biases},
                       {"0.3", q.packed}, {"0.4", q.scales}, {"0.5", *q.biases}};
  struct Case {
    const char* name;
    Tensors tensors;
    Meta meta;
    std::string message;
  };
  std::vector<Case> cases = {
      {"more meta-states than classes", simple(), {{"2.0", "KVCache"}, {"0.0.0", ""}, {"0.1.0", ""}},
       "Mismatch in cache counts"},
      {"tensor past the classes", simple({{"1.0", kv}}), {{"2.0", "KVCache"}, {"0.0.0", ""}}, "Mismatch in cache counts"},
      {"huge tensor index", simple({{"4000000000.0", kv}}), {{"2.0", "KVCache"}, {"0.0.0", ""}},
       "Mismatch in cache counts"},
      {"huge class index", simple(), {{"2.0", "KVCache"}, {"2.999999999", "KVCache"}, {"0.0.0", ""}},
       "Mismatch in cache counts"},
      {"tensors without classes", simple(), {}, "Mismatch in cache counts"},
      {"meta-state with a gap", simple(), {{"2.0", "KVCache"}, {"0.0.5", ""}}, "Missing meta_state entries for cache 0"},
      {"huge meta-state index", simple(), {{"2.0", "KVCache"}, {"0.0.0", ""}, {"0.0.99999999999", ""}},
       "Missing meta_state entries for cache 0"},
      {"duplicate tensor index", simple({{"0.+1", kv}}), {{"2.0", "KVCache"}, {"0.0.0", ""}},
       "Duplicate entry in prompt cache: "},
      {"unknown class", simple(), {{"2.0", "Foo"}, {"0.0.0", ""}}, "Unknown cache class: Foo"},
      {"simple with one array", {{"0.0", kv}}, {{"2.0", "KVCache"}, {"0.0.0", ""}},
       "KVCacheSimple state must have exactly 2 arrays (keys, values)"},
      {"simple with flat arrays", {{"0.0", mx::zeros({6})}, {"0.1", mx::zeros({6})}}, {{"2.0", "KVCache"}, {"0.0.0", ""}},
       "KVCacheSimple state arrays must have 4 axes (batch, heads, positions, head dim)"},
      {"simple with a meta-state", simple(), {{"2.0", "KVCache"}, {"0.0.0", "3"}},
       "This cache has no meta_state but a meta_state was set."},
      {"rotating with 4 texts", simple(), {{"2.0", "RotatingKVCache"}, {"0.0.0", "0"}, {"0.0.1", "8"}, {"0.0.2", "256"}, {"0.0.3", "3"}},
       "Invalid RotatingKVCache metaState - expected 5 values"},
      {"rotating without size", simple(),
       {{"2.0", "RotatingKVCache"}, {"0.0.0", "0"}, {"0.0.1", "None"}, {"0.0.2", "256"}, {"0.0.3", "3"}, {"0.0.4", "3"}},
       "RotatingKVCache with maxSize=None is not supported. This cache was created with invalid parameters."},
      {"rotating size text", simple(),
       {{"2.0", "RotatingKVCache"}, {"0.0.0", "0"}, {"0.0.1", "x8"}, {"0.0.2", "256"}, {"0.0.3", "3"}, {"0.0.4", "3"}},
       "Failed to parse RotatingKVCache maxSize from: x8"},
      {"rotating slot past the buffers", simple(),
       {{"2.0", "RotatingKVCache"}, {"0.0.0", "0"}, {"0.0.1", "8"}, {"0.0.2", "256"}, {"0.0.3", "9"}, {"0.0.4", "9"}},
       "RotatingKVCache metaState values out of range"},
      {"rotating offset past its positions", simple(),
       {{"2.0", "RotatingKVCache"}, {"0.0.0", "0"}, {"0.0.1", "8"}, {"0.0.2", "256"}, {"0.0.3", "1000000"}, {"0.0.4", "3"}},
       "RotatingKVCache metaState offset 1000000 does not match the 3 positions of its state"},
      {"rotating growth step of 2^31-1", simple(),
       {{"2.0", "RotatingKVCache"}, {"0.0.0", "0"}, {"0.0.1", "2147483647"}, {"0.0.2", "2147483647"}, {"0.0.3", "3"}, {"0.0.4", "3"}},
       "RotatingKVCache metaState values out of range"},
      {"quantized without bits", quantTensors,
       {{"2.0", "QuantizedKVCache"}, {"0.0.0", "256"}, {"0.0.1", "3"}, {"0.0.2", "64"}},
       "Failed to parse QuantizedKVCache group size and bits"},
      {"quantized bits text", quantTensors,
       {{"2.0", "QuantizedKVCache"}, {"0.0.0", "256"}, {"0.0.1", "3"}, {"0.0.2", "64"}, {"0.0.3", "four"}},
       "Failed to parse QuantizedKVCache group size and bits"},
      {"quantized 7 bits", quantTensors,
       {{"2.0", "QuantizedKVCache"}, {"0.0.0", "256"}, {"0.0.1", "3"}, {"0.0.2", "64"}, {"0.0.3", "7"}},
       "Unsupported QuantizedKVCache quantization: group size 64, bits 7"},
      {"quantized shapes of another width", quantTensors,
       {{"2.0", "QuantizedKVCache"}, {"0.0.0", "256"}, {"0.0.1", "3"}, {"0.0.2", "32"}, {"0.0.3", "4"}},
       "QuantizedKVCache packed arrays do not match 4 bits in groups of 32"},
      {"quantized offset past the storage", quantTensors,
       {{"2.0", "QuantizedKVCache"}, {"0.0.0", "256"}, {"0.0.1", "4"}, {"0.0.2", "64"}, {"0.0.3", "4"}},
       "QuantizedKVCache metaState offset out of range"},
      {"quantized offset text", quantTensors,
       {{"2.0", "QuantizedKVCache"}, {"0.0.0", "256"}, {"0.0.1", "x"}, {"0.0.2", "64"}, {"0.0.3", "4"}},
       "Failed to convert metaState values to integers"},
      {"chunked start text", simple(), {{"2.0", "ChunkedKVCache"}, {"0.0.0", "None"}, {"0.0.1", "abc"}},
       "Failed to convert metaState values to integers"},
      {"mamba with three arrays", simple({{"0.2", kv}}), {{"2.0", "MambaCache"}, {"0.0.0", ""}},
       "MambaCache state must have at most 2 arrays"},
      {"list without member description", simple(), {{"2.0", "CacheList"}, {"0.0.0", ""}},
       "CacheList members are not described in this prompt cache; it cannot be restored"},
      {"list claiming more arrays", simple(),
       {{"2.0", "CacheList"}, {"0.0.0", "1"}, {"0.0.1", "KVCache"}, {"0.0.2", "3"}, {"0.0.3", "1"}, {"0.0.4", ""}},
       "CacheList members are not described in this prompt cache; it cannot be restored"},
      {"list leaving arrays over", simple(),
       {{"2.0", "CacheList"}, {"0.0.0", "1"}, {"0.0.1", "KVCache"}, {"0.0.2", "0"}, {"0.0.3", "1"}, {"0.0.4", ""}},
       "CacheList members are not described in this prompt cache; it cannot be restored"},
  };
  // A list nested deeper than any layer needs.
  {
    Meta deep{{"2.0", "CacheList"}};
    std::vector<std::string> texts{"0"};
    for (int i = 0; i < 12; ++i) {
      std::vector<std::string> outer{"1", "CacheList", "0", std::to_string(texts.size())};
      outer.insert(outer.end(), texts.begin(), texts.end());
      texts = outer;
    }
    for (size_t j = 0; j < texts.size(); ++j) deep["0.0." + std::to_string(j)] = texts[j];
    cases.push_back({"lists nested too deep", {}, deep, "CacheList nesting too deep in prompt cache"});
  }
  for (auto& c : cases) {
    const std::string file = path(std::string("bad.safetensors"));
    mx::save_safetensors(file, c.tensors, c.meta);
    std::string got = errorOf([&] { loadPromptCache(file); });
    EXPECT_EQ(got.substr(0, c.message.size()), c.message) << c.name;
  }

  // Not a safetensors file at all, and the wrong extension: the array library's errors.
  {
    std::ofstream(path("junk.safetensors")) << "\x10\x00\x00\x00\x00\x00\x00\x00{not json";
    EXPECT_THROW(loadPromptCache(path("junk.safetensors")), std::runtime_error);
    EXPECT_ANY_THROW(savePromptCache(path("cache.bin"), {}));
  }
}
