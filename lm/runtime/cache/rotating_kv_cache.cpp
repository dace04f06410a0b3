#include "lm/runtime/cache/rotating_kv_cache.h"

#include "lm/runtime/cache/cache_util.h"
#include "mx/ops.h"

namespace lm {

using detail::sliceAxis;
using detail::writeAxis;

RotatingKVCache::RotatingKVCache(int64_t maxSize, int64_t keep, int64_t step)
    : keep_(keep), maxCacheSize_(maxSize), step_(step) {
  // The ring turns between the kept prefix and maxSize: without a slot there it would grow
  // past maxSize and disagree with its masks.
  if (keep < 0) throw KVCacheError("A rotating cache cannot keep " + std::to_string(keep) + " positions");
  if (maxSize <= keep || maxSize > detail::kMaxPositions)
    throw KVCacheError("A rotating cache's size must be more than the " + std::to_string(keep) +
                       " positions it keeps and fit 32 bits, not " + std::to_string(maxSize));
  if (step < 1) throw KVCacheError("A rotating cache grows in steps of at least 1, not " + std::to_string(step));
}

std::vector<mx::array> RotatingKVCache::innerState() const {
  std::vector<mx::array> out;
  if (keys_) out.push_back(*keys_);
  if (values_) out.push_back(*values_);
  return out;
}

mx::array RotatingKVCache::trimBuffer(int64_t trimSize, const mx::array& v, const std::optional<mx::array>& append) const {
  std::vector<mx::array> pieces;
  if (trimSize > 0) {
    pieces.push_back(sliceAxis(v, 2, 0, keep_));
    pieces.push_back(sliceAxis(v, 2, keep_ + trimSize, v.shape(2)));
  } else {
    pieces.push_back(v);
  }
  if (append) pieces.push_back(*append);
  if (pieces.size() == 1) return pieces[0];
  return mx::concatenate(std::move(pieces), 2);
}

mx::array RotatingKVCache::temporalOrder(const mx::array& v) const {
  const int64_t end = v.shape(2);
  if (idx_ == end) return v;
  if (idx_ < offset_)
    return mx::concatenate({sliceAxis(v, 2, 0, keep_), sliceAxis(v, 2, idx_, end), sliceAxis(v, 2, keep_, idx_)}, 2);
  return sliceAxis(v, 2, 0, idx_);
}

std::pair<mx::array, mx::array> RotatingKVCache::updateConcat(const mx::array& keys, const mx::array& values) {
  if (!keys_ || !values_) {
    keys_ = keys;
    values_ = values;
  } else {
    keys_ = temporalOrder(*keys_);
    values_ = temporalOrder(*values_);
    idx_ = keys_->shape(2);
    const int64_t trimSize = idx_ - maxCacheSize_ + 1;
    keys_ = trimBuffer(trimSize, *keys_, keys);
    values_ = trimBuffer(trimSize, *values_, values);
  }
  offset_ += keys.shape(2);
  idx_ = keys_->shape(2);
  return {*keys_, *values_};
}

std::pair<mx::array, mx::array> RotatingKVCache::updateInPlace(const mx::array& keys, const mx::array& values) {
  const int64_t prev = offset_;
  const int B = keys.shape(0), H = keys.shape(1), S = keys.shape(2), Dk = keys.shape(3), Dv = values.shape(3);
  if (!keys_ || !values_ || (prev >= keys_->shape(2) && keys_->shape(2) < maxCacheSize_)) {
    const int newSize = static_cast<int>(std::min(step_, maxCacheSize_ - prev));
    auto kz = mx::zeros({B, H, newSize, Dk}, keys.dtype());
    auto vz = mx::zeros({B, H, newSize, Dv}, values.dtype());
    if (keys_ && values_) {
      keys_ = mx::concatenate({*keys_, kz}, 2);
      values_ = mx::concatenate({*values_, vz}, 2);
    } else {
      keys_ = kz;
      values_ = vz;
    }
    idx_ = prev;
  }
  const int64_t trimSize = keys_->shape(2) - maxCacheSize_;
  if (trimSize > 0) {
    keys_ = trimBuffer(trimSize, *keys_);
    values_ = trimBuffer(trimSize, *values_);
    idx_ = keep_;
  } else if (idx_ == maxCacheSize_) {
    idx_ = keep_;
  }
  keys_ = writeAxis(*keys_, keys, 2, idx_);
  values_ = writeAxis(*values_, values, 2, idx_);
  offset_ += S;
  idx_ += S;
  if (offset_ < maxCacheSize_) return {sliceAxis(*keys_, 2, 0, offset_), sliceAxis(*values_, 2, 0, offset_)};
  return {*keys_, *values_};
}

std::pair<mx::array, mx::array> RotatingKVCache::update(const mx::array& keys, const mx::array& values) {
  if (keys.shape(2) == 1) return updateInPlace(keys, values);
  return updateConcat(keys, values);
}

std::vector<mx::array> RotatingKVCache::state() const {
  if (!keys_ || !values_) return {};
  if (offset_ < keys_->shape(2)) return {sliceAxis(*keys_, 2, 0, offset_), sliceAxis(*values_, 2, 0, offset_)};
  return {*keys_, *values_};
}

void RotatingKVCache::validateState(const std::vector<mx::array>& state) const {
  if (state.size() != 2) throw KVCacheError("RotatingKVCache state must have exactly 2 arrays");
  detail::checkKeyValuePair(state[0], state[1], "RotatingKVCache");
}

void RotatingKVCache::setState(const std::vector<mx::array>& state) {
  validateState(state);
  keys_ = state[0];
  values_ = state[1];
}

std::vector<std::string> RotatingKVCache::metaState() const {
  return {std::to_string(keep_), std::to_string(maxCacheSize_), std::to_string(step_), std::to_string(offset_),
          std::to_string(idx_)};
}

void RotatingKVCache::setMetaState(const std::vector<std::string>& metaState) {
  if (metaState.size() != 5) throw KVCacheError("RotatingKVCache metaState must have exactly 5 values");
  auto keep = parseDecimalInteger(metaState[0]);
  auto step = parseDecimalInteger(metaState[2]);
  auto offset = parseDecimalInteger(metaState[3]);
  auto idx = parseDecimalInteger(metaState[4]);
  if (!keep || !step || !offset || !idx) throw KVCacheError("Failed to convert metaState values to integers");
  if (metaState[1] == "None")
    throw KVCacheError("RotatingKVCache requires a non-nil maxSize. Cannot load cache with maxSize=None.");
  auto maxSize = parseDecimalInteger(metaState[1]);
  if (!maxSize) throw KVCacheError("Failed to convert maxCacheSize '" + metaState[1] + "' to integer");
  // Ranges the ring relies on: positions fit the array library's 32-bit shapes, the ring
  // slot lies inside the buffers, growth comes in steps of a few hundred positions (the
  // writers of these files use 256), and the buffers hold every position the offset
  // counts up to the ring's size (a ring that has wrapped is full).
  constexpr int64_t kMaxGrowthStep = 4096;
  const int64_t extent = keys_ ? keys_->shape(2) : 0;
  if (*maxSize < 1 || *maxSize > detail::kMaxPositions || *keep < 0 || *keep >= *maxSize || *step < 1 ||
      *step > kMaxGrowthStep || *offset < 0 || *offset > detail::kMaxPositions || *idx < 0 || *idx > extent ||
      *idx > *offset)
    throw KVCacheError("RotatingKVCache metaState values out of range");
  if (extent < std::min(*offset, *maxSize))
    throw KVCacheError("RotatingKVCache metaState offset " + std::to_string(*offset) + " does not match the " +
                       std::to_string(extent) + " positions of its state");
  keep_ = *keep;
  maxCacheSize_ = *maxSize;
  step_ = *step;
  offset_ = *offset;
  idx_ = *idx;
}

int64_t RotatingKVCache::trim(int64_t n) {
  int64_t removed = std::min(std::max<int64_t>(n, 0), offset_);
  offset_ -= removed;
  idx_ -= removed;
  return removed;
}

AttentionMaskMode RotatingKVCache::makeMask(int n, std::optional<int> windowSize, bool returnArray) const {
  if (n > 1) {
    const int64_t w = windowSize ? *windowSize : maxCacheSize_;
    const int64_t o = std::min(maxCacheSize_ - 1, offset_);
    if (w < o + n || returnArray)
      return AttentionMaskMode::array(createCausalMask(n, static_cast<int>(o), static_cast<int>(w)));
    return AttentionMaskMode::causal();
  }
  if (!windowSize) return AttentionMaskMode::none();
  const int64_t w = *windowSize;
  if (w <= offset_ && w < maxCacheSize_) {
    const int64_t size = offset_ < maxCacheSize_ ? offset_ + 1 : maxCacheSize_;
    auto pos = mx::arange(0, static_cast<int>(size), 1);
    auto row = mx::greater_equal(pos, mx::array(static_cast<int>(size - w), mx::int32));
    const int64_t current = idx_ < maxCacheSize_ ? idx_ : 0;
    row = mx::roll(row, static_cast<int>((current + 1) % size));
    return AttentionMaskMode::array(row);
  }
  return AttentionMaskMode::none();
}

std::string RotatingKVCache::debugDescription() const {
  return "RotatingKVCache offset: " + std::to_string(offset_) + ", maxSize: " + std::to_string(maxCacheSize_) +
         ", keep: " + std::to_string(keep_) + ", idx: " + std::to_string(idx_);
}

std::shared_ptr<KVCache> RotatingKVCache::toQuantized(int, int) const {
  throw KVCacheError("RotatingKVCache quantization not yet implemented - temporal ordering makes this complex");
}

}  // namespace lm
