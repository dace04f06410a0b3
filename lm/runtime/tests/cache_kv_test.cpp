// The simple, rotating, chunked, slot and list caches and the masks built from them.
#include <gtest/gtest.h>

#include <array>

#include "cache_test_util.h"
#include "lm/runtime/cache/arrays_cache.h"
#include "lm/runtime/cache/chunked_kv_cache.h"
#include "lm/runtime/cache/rotating_kv_cache.h"
#include "lm/runtime/layers/masks.h"

using namespace lm;
using lmt::positionsOf;
using lmt::tagged;

namespace {

std::vector<int> range(int a, int b) {
  std::vector<int> v;
  for (int i = a; i < b; ++i) v.push_back(i);
  return v;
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

// Feeds positions [offset, offset + n) one call.
std::pair<mx::array, mx::array> feed(KVCache& c, int n) {
  return c.update(tagged(static_cast<int>(c.offset()), n), tagged(static_cast<int>(c.offset()), n));
}

}  // namespace

// ---------------------------------------------------------------- KVCacheSimple

TEST(KVCacheSimple, FreshCache) {
  KVCacheSimple c;
  EXPECT_EQ(c.offset(), 0);
  EXPECT_TRUE(c.state().empty());
  EXPECT_TRUE(c.innerState().empty());
  EXPECT_EQ(c.metaState(), std::vector<std::string>{""});
  EXPECT_FALSE(c.maxSize());
  EXPECT_TRUE(c.isTrimmable());
  EXPECT_EQ(c.className(), "KVCache");
  EXPECT_NE(c.debugDescription().find(", offset: 0, step: 256, keys: -, values: -"), std::string::npos);
}

TEST(KVCacheSimple, GrowsByWholeStepsAndReturnsTheHistory) {
  KVCacheSimple c;
  auto [k, v] = feed(c, 10);
  EXPECT_EQ(c.keys()->shape(2), 256);
  EXPECT_EQ(positionsOf(k), range(0, 10));
  for (int i = 0; i < 246; ++i) feed(c, 1);
  EXPECT_EQ(c.offset(), 256);
  EXPECT_EQ(c.keys()->shape(2), 256);
  auto [k2, v2] = feed(c, 1);
  EXPECT_EQ(c.keys()->shape(2), 512);
  EXPECT_EQ(positionsOf(k2), range(0, 257));
  EXPECT_EQ(positionsOf(v2), range(0, 257));
  EXPECT_NE(c.debugDescription().find("keys: [1, 2, 512, 4]"), std::string::npos);

  KVCacheSimple big;
  feed(big, 300);
  EXPECT_EQ(big.keys()->shape(2), 512);
}

TEST(KVCacheSimple, DecodeWritesInPlace) {
  // After the buffers exist, a step writes one position into the same storage: no copy
  // of the history per token.
  KVCacheSimple c;
  feed(c, 5);
  mx::eval(c.innerState());
  const void* before = c.keys()->data_ptr();
  for (int i = 0; i < 100; ++i) {
    auto kv = feed(c, 1);
    mx::eval(kv.first, kv.second);
  }
  EXPECT_EQ(c.keys()->data_ptr(), before);
  EXPECT_EQ(positionsOf(c.state()[0]), range(0, 105));
}

TEST(KVCacheSimple, TrimAndState) {
  KVCacheSimple c;
  feed(c, 20);
  EXPECT_EQ(c.trim(5), 5);
  EXPECT_EQ(c.offset(), 15);
  auto [k, v] = feed(c, 1);  // overwrites position 15
  EXPECT_EQ(positionsOf(k), range(0, 16));
  EXPECT_EQ(c.trim(50), 16);
  EXPECT_EQ(c.offset(), 0);

  KVCacheSimple full;
  feed(full, 256);
  EXPECT_TRUE(full.state()[0].is_same(*full.keys()));  // the buffers themselves
  KVCacheSimple part;
  feed(part, 10);
  EXPECT_EQ(part.state()[0].shape(2), 10);

  KVCacheSimple restored;
  restored.setState({tagged(0, 7), tagged(0, 7)});
  EXPECT_EQ(restored.offset(), 7);
  auto [k7, v7] = feed(restored, 1);
  EXPECT_EQ(restored.keys()->shape(2), 263);
  EXPECT_EQ(positionsOf(k7), range(0, 8));
}

TEST(KVCacheSimple, SettersRefuseMalformedValuesAndChangeNothing) {
  KVCacheSimple c;
  feed(c, 3);
  struct Case {
    const char* name;
    std::vector<mx::array> state;
    std::string message;
  };
  std::vector<Case> cases = {
      {"one array", {tagged(0, 3)}, "KVCacheSimple state must have exactly 2 arrays (keys, values)"},
      {"three arrays", {tagged(0, 3), tagged(0, 3), tagged(0, 3)},
       "KVCacheSimple state must have exactly 2 arrays (keys, values)"},
      {"3-axis keys", {mx::zeros({2, 3, 4}), tagged(0, 3)},
       "KVCacheSimple state arrays must have 4 axes (batch, heads, positions, head dim)"},
      {"positions differ", {tagged(0, 3), tagged(0, 4)}, "KVCacheSimple keys and values differ in batch, heads or positions"},
  };
  for (auto& cs : cases) {
    EXPECT_EQ(errorOf([&] { c.setState(cs.state); }), cs.message) << cs.name;
    EXPECT_EQ(c.offset(), 3) << cs.name;
  }
  c.setMetaState({""});
  for (auto meta : {std::vector<std::string>{}, std::vector<std::string>{"x"}, std::vector<std::string>{"", ""}})
    EXPECT_EQ(errorOf([&] { c.setMetaState(meta); }), "This cache has no meta_state but a meta_state was set.");
  BaseKVCache base;
  EXPECT_EQ(errorOf([&] { base.setState({tagged(0, 1)}); }), "This cache has no state but a state was set.");
  EXPECT_THROW(base.update(tagged(0, 1), tagged(0, 1)), std::logic_error);
}

// ---------------------------------------------------------------- masks

TEST(Masks, CausalMaskRows) {
  struct Case {
    int n, offset;
    std::optional<int> window;
    std::string rows;
  };
  for (auto& c : std::vector<Case>{
           {3, 2, std::nullopt, "TTTFF/TTTTF/TTTTT"},
           {3, 2, 2, "FTTFF/FFTTF/FFFTT"},
           {3, 0, std::nullopt, "TFF/TTF/TTT"},
           {1, 4, 2, "FFFTT"},
       }) {
    auto m = createCausalMask(c.n, c.offset, c.window);
    EXPECT_EQ(m.dtype(), mx::bool_);
    EXPECT_EQ(lmt::maskText(m), c.rows) << c.n << " " << c.offset;
  }
  EXPECT_THROW(createCausalMask(2, 2147483647), std::invalid_argument);
}

TEST(Masks, ChoiceOfMode) {
  using K = AttentionMaskMode::Kind;
  KVCacheSimple simple;
  feed(simple, 4);
  RotatingKVCache ring8(8), ring4(4);
  feed(ring8, 2);
  for (int i = 0; i < 10; ++i) feed(ring4, 1);
  const mx::array h5 = mx::zeros({1, 5, 8}), h1 = mx::zeros({1, 1, 8}), h3 = mx::zeros({1, 3, 8});
  struct Case {
    const char* name;
    AttentionMaskMode mode;
    K kind;
    mx::Shape shape;
  };
  std::vector<Case> cases = {
      {"simple n=1 window", simple.makeMask(1, 3, false), K::none, {}},
      {"simple n=5", simple.makeMask(5, std::nullopt, false), K::causal, {}},
      {"simple n=5 window 3", simple.makeMask(5, 3, false), K::array, {5, 9}},
      {"simple n=5 asked", simple.makeMask(5, std::nullopt, true), K::array, {5, 9}},
      {"mask one new, simple", createAttentionMask(h1, &simple), K::none, {}},
      {"mask no cache n=5", createAttentionMask(h5, nullptr), K::causal, {}},
      {"mask no cache window 3", createAttentionMask(h5, nullptr, 3), K::array, {5, 5}},
      {"caches ring4 at 10", createAttentionMaskForCaches(h3, {std::make_shared<RotatingKVCache>(ring4)}), K::array,
       {3, 6}},
      {"caches ring8 at 2", createAttentionMaskForCaches(h3, {std::make_shared<RotatingKVCache>(ring8)}), K::causal, {}},
      {"caches none", createAttentionMaskForCaches(h3, {}), K::causal, {}},
      {"caches one new", createAttentionMaskForCaches(h1, {}), K::none, {}},
      {"caches asked", createAttentionMaskForCaches(h3, {std::make_shared<KVCacheSimple>(simple)}, true), K::array,
       {3, 7}},
  };
  for (auto& c : cases) {
    EXPECT_EQ(c.mode.kind(), c.kind) << c.name;
    if (c.kind == K::array) EXPECT_EQ(c.mode.mask().shape(), c.shape) << c.name;
  }
  // The ring of 4 at offset 10: built with offset 3 and window 4.
  EXPECT_EQ(lmt::maskText(createAttentionMaskForCaches(h3, {std::make_shared<RotatingKVCache>(ring4)}).mask()),
            lmt::maskText(createCausalMask(3, 3, 4)));
  EXPECT_FALSE(createAttentionMaskArray(h1, {}));
  EXPECT_EQ(lmt::maskText(*createAttentionMaskArray(h3, {std::make_shared<KVCacheSimple>(simple)})),
            "TTTTTFF/TTTTTTF/TTTTTTT");
  EXPECT_FALSE(createStateSpaceMask(h3, nullptr));
}

// ---------------------------------------------------------------- RotatingKVCache

TEST(RotatingKVCache, RingOrder) {
  RotatingKVCache c(4, 0);
  struct Step {
    int n;
    int64_t offset, idx;
    std::vector<int> slots;     // the buffers slot by slot
    std::vector<int> returned;  // what update returned
  };
  std::vector<Step> steps = {
      {3, 3, 3, {0, 1, 2}, {0, 1, 2}},
      {1, 4, 4, {0, 1, 2, 3}, {0, 1, 2, 3}},
      {1, 5, 1, {4, 1, 2, 3}, {4, 1, 2, 3}},
      {2, 7, 5, {2, 3, 4, 5, 6}, {2, 3, 4, 5, 6}},
  };
  for (auto& s : steps) {
    auto [k, v] = feed(c, s.n);
    EXPECT_EQ(c.offset(), s.offset);
    EXPECT_EQ(c.idx(), s.idx) << "offset " << s.offset;
    EXPECT_EQ(positionsOf(*c.keys()), s.slots) << "offset " << s.offset;
    EXPECT_EQ(positionsOf(k), s.returned) << "offset " << s.offset;
    EXPECT_EQ(positionsOf(v), s.returned) << "offset " << s.offset;
  }
}

TEST(RotatingKVCache, KeepPrefixSurvivesWrapsAndTrims) {
  RotatingKVCache c(8, 4, 256);
  feed(c, 6);
  for (int i = 0; i < 6; ++i) feed(c, 1);  // positions 6..11 fill the ring and wrap
  EXPECT_EQ(c.idx(), 8);
  feed(c, 1);
  EXPECT_EQ(c.idx(), 5);  // wrapped to keep (slot 4), then advanced
  EXPECT_EQ(positionsOf(*c.keys()), (std::vector<int>{0, 1, 2, 3, 12, 9, 10, 11}));
  auto [k, v] = feed(c, 3);  // reorders, trims, appends
  EXPECT_EQ(positionsOf(k), (std::vector<int>{0, 1, 2, 3, 10, 11, 12, 13, 14, 15}));

  RotatingKVCache longPrompt(4, 2, 256);
  auto [lk, lv] = feed(longPrompt, 7);
  EXPECT_EQ(positionsOf(lk), range(0, 7));  // stored whole
  auto [nk, nv] = feed(longPrompt, 1);
  EXPECT_EQ(positionsOf(*longPrompt.keys()), (std::vector<int>{0, 1, 7, 6}));
  EXPECT_EQ(longPrompt.idx(), 3);
}

TEST(RotatingKVCache, DecodeInPlaceOnceFull) {
  RotatingKVCache c(16, 0, 4);
  for (int i = 0; i < 16; ++i) feed(c, 1);
  mx::eval(c.innerState());
  const void* before = c.keys()->data_ptr();
  for (int i = 0; i < 40; ++i) {
    auto kv = feed(c, 1);
    mx::eval(kv.first, kv.second);
  }
  EXPECT_EQ(c.keys()->shape(2), 16);
  EXPECT_EQ(c.keys()->data_ptr(), before);
}

TEST(RotatingKVCache, TrimMetaStateAndRefusals) {
  RotatingKVCache c(4, 0);
  feed(c, 3);
  EXPECT_TRUE(c.isTrimmable());
  EXPECT_EQ(c.trim(2), 2);
  EXPECT_EQ(c.offset(), 1);
  EXPECT_EQ(c.idx(), 1);
  feed(c, 3);
  EXPECT_FALSE(c.isTrimmable());

  RotatingKVCache m(1024, 4, 256);
  feed(m, 37);
  EXPECT_EQ(m.metaState(), (std::vector<std::string>{"4", "1024", "256", "37", "37"}));
  m.setMetaState(m.metaState());
  EXPECT_EQ(m.metaState(), (std::vector<std::string>{"4", "1024", "256", "37", "37"}));
  EXPECT_EQ(m.debugDescription(), "RotatingKVCache offset: 37, maxSize: 1024, keep: 4, idx: 37");

  struct Case {
    std::vector<std::string> meta;
    std::string message;
  };
  for (auto& cs : std::vector<Case>{
           {{"4", "1024", "256", "37"}, "RotatingKVCache metaState must have exactly 5 values"},
           {{"4", "None", "256", "37", "37"},
            "RotatingKVCache requires a non-nil maxSize. Cannot load cache with maxSize=None."},
           {{"4", "1024", "256", "abc", "37"}, "Failed to convert metaState values to integers"},
           {{"4", "1024", "256", "37", " 37"}, "Failed to convert metaState values to integers"},
           {{"4", "1k", "256", "37", "37"}, "Failed to convert maxCacheSize '1k' to integer"},
           {{"4", "1024", "256", "37", "300"}, "RotatingKVCache metaState values out of range"},
           {{"4", "1024", "0", "37", "37"}, "RotatingKVCache metaState values out of range"},
           {{"4", "99999999999", "256", "37", "37"}, "RotatingKVCache metaState values out of range"},
           {{"-1", "1024", "256", "37", "37"}, "RotatingKVCache metaState values out of range"},
           {{"1024", "1024", "256", "37", "37"}, "RotatingKVCache metaState values out of range"},
       }) {
    EXPECT_EQ(errorOf([&] { m.setMetaState(cs.meta); }), cs.message);
    EXPECT_EQ(m.offset(), 37);
  }
  // A ring with no slot past its kept prefix would grow beyond its size and its masks.
  for (auto [size, keep, step] : std::vector<std::array<int64_t, 3>>{{4, 4, 256}, {3, 4, 256}, {0, 0, 256},
                                                                       {int64_t(1) << 31, 4, 256}})
    EXPECT_EQ(errorOf([size = size, keep = keep, step = step] { RotatingKVCache(size, keep, step); }),
              "A rotating cache's size must be more than the " + std::to_string(keep) +
                  " positions it keeps and fit 32 bits, not " + std::to_string(size));
  EXPECT_EQ(errorOf([&] { RotatingKVCache(8, -1); }), "A rotating cache cannot keep -1 positions");
  EXPECT_EQ(errorOf([&] { RotatingKVCache(8, 4, 0); }), "A rotating cache grows in steps of at least 1, not 0");
  RotatingKVCache smallest(5, 4, 256);
  feed(smallest, 3);
  for (int i = 0; i < 4; ++i) feed(smallest, 1);
  EXPECT_EQ(smallest.offset(), 7);
  EXPECT_EQ(smallest.keys()->shape(2), 5);
  EXPECT_EQ(errorOf([&] { m.setState({tagged(0, 2)}); }), "RotatingKVCache state must have exactly 2 arrays");
  EXPECT_EQ(errorOf([&] { m.toQuantized(64, 4); }),
            "RotatingKVCache quantization not yet implemented - temporal ordering makes this complex");
}

TEST(RotatingKVCache, Masks) {
  using K = AttentionMaskMode::Kind;
  RotatingKVCache c(4, 0);
  for (int i = 0; i < 10; ++i) feed(c, 1);
  EXPECT_EQ(c.makeMask(1, std::nullopt, false).kind(), K::none);
  // offset 10, idx 2: the window of 2 covers slots 1 and 2.
  ASSERT_EQ(c.idx(), 2);
  auto row = c.makeMask(1, 2, false);
  ASSERT_EQ(row.kind(), K::array);
  EXPECT_EQ(lmt::maskText(row.mask()), "FTTF");
  EXPECT_EQ(c.makeMask(1, 4, false).kind(), K::none);  // window not shorter than the ring

  RotatingKVCache r8(8, 0);
  feed(r8, 2);
  EXPECT_EQ(r8.makeMask(5, std::nullopt, false).kind(), K::causal);
  feed(r8, 4);
  auto m = r8.makeMask(5, std::nullopt, false);
  ASSERT_EQ(m.kind(), K::array);
  EXPECT_EQ(m.mask().shape(), (mx::Shape{5, 11}));
  EXPECT_EQ(lmt::maskText(m.mask()), lmt::maskText(createCausalMask(5, 6, 8)));
}

// ---------------------------------------------------------------- ChunkedKVCache

TEST(ChunkedKVCache, MetaStateAndTrim) {
  ChunkedKVCache c(std::nullopt);
  EXPECT_EQ(c.metaState(), (std::vector<std::string>{"None", "0"}));
  EXPECT_EQ(c.className(), "ChunkedKVCache");
  c.setMetaState({"None", "12"});
  EXPECT_FALSE(c.chunkSize());
  EXPECT_EQ(c.startPosition(), 12);
  EXPECT_EQ(c.offset(), 12);
  auto [k, v] = feed(c, 5);  // positions 12..16 at storage 0..4
  EXPECT_EQ(positionsOf(k), range(12, 17));
  c.maybeTrimFront();  // no chunk size: never trims
  EXPECT_EQ(c.startPosition(), 12);
  EXPECT_EQ(c.trim(100), 5);
  EXPECT_EQ(c.offset(), 12);
  for (auto meta : {std::vector<std::string>{"None"}, std::vector<std::string>{"1", "2", "3"}})
    EXPECT_EQ(errorOf([&] { c.setMetaState(meta); }), "ChunkedKVCache metaState must have exactly 2 values");
  // Unparsable texts are refused, not read as absent or 0.
  EXPECT_EQ(errorOf([&] { c.setMetaState({"abc", "0"}); }), "Failed to convert metaState values to integers");
  EXPECT_EQ(errorOf([&] { c.setMetaState({"None", ""}); }), "Failed to convert metaState values to integers");
  EXPECT_EQ(errorOf([&] { c.setMetaState({"0", "1"}); }), "ChunkedKVCache metaState values out of range");
  EXPECT_EQ(c.startPosition(), 12);
}

TEST(ChunkedKVCache, TrimFrontMeasuresPositionsInUse) {
  // Storage of 256 positions with 10 in use and a chunk of 4: the front trim keeps the
  // last 4 positions in use and the next update continues right after them.
  ChunkedKVCache c(4);
  feed(c, 10);
  c.maybeTrimFront();
  EXPECT_EQ(c.startPosition(), 6);
  EXPECT_EQ(positionsOf(c.state()[0]), range(6, 10));
  auto [k, v] = feed(c, 2);
  EXPECT_EQ(positionsOf(k), range(6, 12));
  EXPECT_EQ(c.offset(), 12);

  // Spare capacity left by trim does not push the start past the positions in use.
  ChunkedKVCache t(8);
  feed(t, 20);
  t.trim(15);  // 5 positions in use, storage 256
  t.maybeTrimFront();
  EXPECT_EQ(t.startPosition(), 0);
  auto [k2, v2] = feed(t, 1);
  EXPECT_EQ(positionsOf(k2), range(0, 6));

  ChunkedKVCache small(16);
  feed(small, 5);
  small.maybeTrimFront();
  EXPECT_EQ(small.startPosition(), 0);
}

// ---------------------------------------------------------------- ArraysCache, MambaCache, CacheList

TEST(ArraysCache, FilterExtendAndPaddingMask) {
  ArraysCache c(2, std::vector<int>{2, 0});
  auto m = c.makeMask(5);
  ASSERT_TRUE(m);
  EXPECT_EQ(lmt::maskText(*m), "FFTTT/TTTTT");
  EXPECT_EQ(lmt::maskText(*createStateSpaceMask(mx::zeros({2, 5, 3}), &c)), "FFTTT/TTTTT");
  c.setSlot(0, mx::array({10.0f, 20.0f}, {2, 1}));
  EXPECT_FALSE(c.makeMask(5));
  EXPECT_FALSE(ArraysCache(0, std::vector<int>{1}).makeMask(3));

  c.filter(mx::array({1, 0}));
  EXPECT_EQ(lmt::values(*c[0]), (std::vector<double>{20, 10}));
  EXPECT_FALSE(c[1]);
  EXPECT_FALSE(c.leftPadding());

  ArraysCache one(1);
  one.setSlot(0, mx::array({30.0f}, {1, 1}));
  c.extend(one);
  EXPECT_EQ(c.slotCount(), 1u);
  EXPECT_EQ(lmt::values(*c[0]), (std::vector<double>{20, 10, 30}));
  EXPECT_THROW(c[1], std::out_of_range);
  EXPECT_THROW(c.update(tagged(0, 1), tagged(0, 1)), std::logic_error);
  EXPECT_FALSE(c.isTrimmable());
  EXPECT_EQ(c.trim(3), 0);
}

TEST(ArraysCache, SlotPositionsSurviveStateAndMetaState) {
  MambaCache m;
  EXPECT_EQ(m.className(), "MambaCache");
  m.setSlot(1, mx::array({7.0f}));
  EXPECT_EQ(m.state().size(), 1u);
  EXPECT_EQ(m.metaState(), (std::vector<std::string>{"2", "1"}));

  MambaCache back;
  back.setState(m.state());
  back.setMetaState(m.metaState());
  EXPECT_EQ(back.slotCount(), 2u);
  EXPECT_FALSE(back[0]);
  EXPECT_EQ(lmt::values(*back[1]), std::vector<double>{7});

  // A Mamba cache always keeps its two slots.
  MambaCache filled;
  filled.setState({mx::array({1.0f}), mx::array({2.0f})});
  EXPECT_EQ(filled.metaState(), std::vector<std::string>{""});
  filled.setState({});
  EXPECT_EQ(filled.slotCount(), 2u);
  EXPECT_EQ(errorOf([&] { filled.setState({mx::array(1.0f), mx::array(2.0f), mx::array(3.0f)}); }),
            "MambaCache state must have at most 2 arrays");
  EXPECT_EQ(errorOf([&] { filled.setMetaState({"3"}); }), "This cache has no meta_state but a meta_state was set.");

  ArraysCache three(3);
  three.setSlot(0, mx::array({1.0f}));
  three.setSlot(2, mx::array({3.0f}));
  ArraysCache plain(0);
  plain.setState(three.state());
  EXPECT_EQ(plain.slotCount(), 2u);
  plain.setMetaState(three.metaState());
  EXPECT_EQ(plain.slotCount(), 3u);
  EXPECT_FALSE(plain[1]);
  EXPECT_EQ(lmt::values(*plain[2]), std::vector<double>{3});
  struct Case {
    const char* name;
    std::vector<std::string> meta;
  };
  for (auto& cs : std::vector<Case>{{"indices not increasing", {"3", "2", "0"}},
                                    {"index past the count", {"3", "0", "3"}},
                                    {"too many indices", {"3", "0", "1", "2"}},
                                    {"huge count", {"99999999", "0", "2"}},
                                    {"not a number", {"x", "0", "2"}}}) {
    EXPECT_EQ(errorOf([&] { plain.setMetaState(cs.meta); }), "This cache has no meta_state but a meta_state was set.")
        << cs.name;
    EXPECT_EQ(plain.slotCount(), 3u) << cs.name;
  }
}

TEST(CacheList, ForwardsToMembers) {
  CacheList none({});
  EXPECT_TRUE(none.isTrimmable());
  EXPECT_EQ(none.trim(3), 0);
  EXPECT_TRUE(none.state().empty());

  auto a = std::make_shared<KVCacheSimple>();
  auto b = std::make_shared<MambaCache>();
  auto r = std::make_shared<RotatingKVCache>(8);
  CacheList list({a, b, r});
  EXPECT_THROW(list.update(tagged(0, 1), tagged(0, 1)), std::logic_error);
  EXPECT_THROW(list[3], std::out_of_range);
  list.setState({});  // every member empty: nothing assigned
  EXPECT_TRUE(a->state().empty());

  feed(*a, 3);
  feed(*r, 2);
  b->setSlot(0, mx::array({1.0f}));
  EXPECT_FALSE(list.isTrimmable());  // the Mamba member is not
  EXPECT_EQ(list.state().size(), 5u);
  EXPECT_EQ(list.innerState().size(), 2u + 1u + 2u);
  EXPECT_EQ(list.offset(), 0);  // its own, not the members'

  // A list shorter than the members' states is refused; a member's refusal leaves all
  // members as they were.
  auto st = list.state();
  EXPECT_EQ(errorOf([&] { list.setState({st[0], st[1]}); }), "CacheList state must have at least 5 arrays, got 2");
  EXPECT_EQ(errorOf([&] { list.setState({st[0], st[1], st[2], st[3], mx::zeros({2})}); }),
            "RotatingKVCache state arrays must have 4 axes (batch, heads, positions, head dim)");
  EXPECT_EQ(a->offset(), 3);
  list.setState({tagged(0, 6), tagged(0, 6), mx::array({5.0f}), tagged(0, 3), tagged(0, 3), tagged(0, 1)});
  EXPECT_EQ(a->offset(), 6);
  EXPECT_EQ(lmt::values(*(*b)[0]), std::vector<double>{5});
  EXPECT_EQ(r->keys()->shape(2), 3);

  CacheList trimmable({std::make_shared<KVCacheSimple>(), std::make_shared<KVCacheSimple>()});
  feed(*trimmable[0], 10);
  feed(*trimmable[1], 3);
  EXPECT_EQ(trimmable.trim(4), 3);  // the last member's count
  EXPECT_EQ(trimmable[0]->offset(), 6);
}
