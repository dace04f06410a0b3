/*
 * Turns training text on disk into padded token batches. loadLoRAData picks the file,
 * loadLoRADataFile picks the reader, and both readers take the whole file into memory, cut it with
 * splitLines and return one string per sample. LoRABatchIterator, given such strings, leaves them
 * in place and walks a list of their indices, tokenizing the samples anew each time a batch is
 * asked for. Problems with files surface as LoRADataError, an unsupported extension as
 * std::invalid_argument.
 */
#include "lm/training/lora_data.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <numeric>
#include <random>
#include <sstream>

#include <nlohmann/json.hpp>


namespace lm {

namespace fs = std::filesystem;

LoRADataError LoRADataError::fileNotFound(const fs::path& directory, const std::string& name) {
  return LoRADataError(Kind::fileNotFound, "Could not find data file '" + name + "' in directory '" +
                                               percentEncodedPath(directory) + "'.");
}

LoRADataError LoRADataError::unreadableFile(const fs::path& file) {
  return LoRADataError(Kind::unreadableFile, "Could not read data file '" + file.string() + "'.");
}

LoRADataError LoRADataError::malformedLine(const fs::path& file, std::size_t line, const std::string& detail) {
  return LoRADataError(Kind::malformedLine, "Line " + std::to_string(line) + " of '" + file.string() +
                                                "' is not a JSON object with a text value: " + detail);
}

// Works on bytes, so a blank becomes %20 and a two-byte UTF-8 character such as C3 A9 becomes
// %C3%A9. Progress::description uses it too.
std::string percentEncodedPath(const fs::path& path) {
  static const std::string kept = "-._~!$&'()*+,;=:@/";
  std::string out;
  for (unsigned char c : path.string()) {
    // The check against 0x80 keeps bytes of multi-byte characters encoded even if the C locale
    // counts them as letters.
    if (std::isalnum(c) && c < 0x80) {
      out += static_cast<char>(c);
    } else if (kept.find(static_cast<char>(c)) != std::string::npos) {
      out += static_cast<char>(c);
    } else {
      // Room for the percent sign, two hex digits and the terminating zero.
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

namespace {

// Binary mode keeps the bytes as they are, so splitLines sees carriage returns on every platform.
std::string readWhole(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw LoRADataError::unreadableFile(file);
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) throw LoRADataError::unreadableFile(file);
  return s.str();
}

// The length of the newline character at text[i], or 0.
std::size_t newlineAt(const std::string& text, std::size_t i) {
  const unsigned char c = text[i];
  if (c == '\n' || c == '\v' || c == '\f' || c == '\r') return 1;
  // NEL in UTF-8 is C2 85, and LS and PS are E2 80 A8 and E2 80 A9. The size checks come first so
  // that a sequence cut off at the end of the text is not read past its end.
  if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) return 2;
  if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
      (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9))
    return 3;
  return 0;
}

}  // namespace

// The result has at least one piece: an empty text gives one empty string, and a text ending in a
// newline gives an empty last piece. Both readers drop empty pieces.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (std::size_t n = newlineAt(text, i)) {
      lines.push_back(text.substr(start, i - start));
      i += n;
      start = i;
    } else {
      ++i;
    }
  }
  lines.push_back(text.substr(start));
  return lines;
}

std::vector<std::string> loadLoRAData(const fs::path& directory, const std::string& name) {
  // The order of the list sets the preference, so a .txt file is ignored when a .jsonl file of the
  // same name exists.
  for (const char* extension : {".jsonl", ".txt"}) {
    fs::path candidate = directory / (name + extension);
    std::error_code ec;
    // With the error code, a failed check counts as "not there" instead of throwing a filesystem
    // error.
    if (fs::exists(candidate, ec)) return loadLoRADataFile(candidate);
  }
  throw LoRADataError::fileNotFound(directory, name);
}

std::vector<std::string> loadLoRADataFile(const fs::path& file) {
  // The comparison is case-sensitive, so ".JSONL" is refused.
  const std::string extension = file.extension().string();
  if (extension == ".jsonl") return loadLoRAJSONL(file);
  if (extension == ".txt") return loadLoRAText(file);
  throw std::invalid_argument("Training data must be a .jsonl or .txt file, not '" + file.string() + "'.");
}

std::vector<std::string> loadLoRAJSONL(const fs::path& file) {
  std::vector<std::string> texts;
  std::size_t number = 0;
  for (const std::string& line : splitLines(readWhole(file))) {
    // Counted before any line is skipped, so the number in an error includes the skipped pieces.
    ++number;
    // Looks at the first byte only: an object with a blank before its brace is skipped, not
    // parsed.
    if (line.empty() || line[0] != '{') continue;
    nlohmann::json object;
    try {
      object = nlohmann::json::parse(line);
    } catch (const nlohmann::json::exception& e) {
      throw LoRADataError::malformedLine(file, number, e.what());
    }
    if (!object.is_object()) throw LoRADataError::malformedLine(file, number, "not an object");
    auto text = object.find("text");
    if (text == object.end() || text->is_null()) continue;
    if (!text->is_string()) throw LoRADataError::malformedLine(file, number, "\"text\" is not a string");
    texts.push_back(text->get<std::string>());
  }
  return texts;
}

std::vector<std::string> loadLoRAText(const fs::path& file) {
  std::vector<std::string> texts;
  // The pieces belong to a temporary that lives until the loop ends, so they can be moved out
  // rather than copied.
  for (std::string& line : splitLines(readWhole(file)))
    if (!line.empty()) texts.push_back(std::move(line));
  return texts;
}

namespace {

void shuffle(std::vector<std::size_t>& indices) {
  // One engine per thread, seeded once, needs no locking; the order differs from run to run.
  thread_local std::mt19937_64 engine{std::random_device{}()};
  std::shuffle(indices.begin(), indices.end(), engine);
}

constexpr int kLongSample = 2048;

}  // namespace

// The samples sit behind a shared pointer to const, so copies of the iterator share them while
// each has its own order and position. indices_ is sized from dataset_, which therefore has to
// stay declared before it.
LoRABatchIterator::LoRABatchIterator(std::vector<std::string> dataset, std::shared_ptr<const Tokenizer> tokenizer,
                                     int batchSize, bool train)
    : dataset_(std::make_shared<const std::vector<std::string>>(std::move(dataset))),
      tokenizer_(std::move(tokenizer)),
      batchSize_(batchSize),
      train_(train),
      indices_(dataset_->size()) {
  std::iota(indices_.begin(), indices_.end(), std::size_t{0});
  if (train_) shuffle(indices_);
}

std::optional<LoRABatch> LoRABatchIterator::next() {
  if (index_ >= indices_.size()) {
    if (!train_) return std::nullopt;
    shuffle(indices_);
    index_ = 0;
  }
  // The last batch of a pass is cut short instead of being filled from the next pass: 10 samples
  // in batches of 4 give 4, 4 and 2. A negative batch size is raised to 0 before the cast, which
  // would otherwise make it huge.
  const std::size_t end = std::min(indices_.size(), index_ + static_cast<std::size_t>(std::max(batchSize_, 0)));
  std::vector<std::vector<int>> encoded;
  std::vector<int32_t> lengths;
  for (std::size_t i = index_; i < end; ++i) {
    encoded.push_back(tokenizer_->encode((*dataset_)[indices_[i]]));
    lengths.push_back(static_cast<int32_t>(encoded.back().size()));
  }
  const int n = static_cast<int>(encoded.size());
  const int longest = lengths.empty() ? 0 : *std::max_element(lengths.begin(), lengths.end());
  if (longest > kLongSample)
    std::cout << "[WARNING] Some sequences are longer than 2048 tokens.\nConsider pre-splitting your data to save memory."
              << std::endl;

  // Rows of inputs (tokens 0 ... T-2) and targets (tokens 1 ... T-1), padded with 0.
  const int width = std::max(longest - 1, 0);
  // The cast widens the product to std::size_t before multiplying. If no sample has two tokens,
  // width is 0 and both arrays are empty.
  std::vector<int32_t> inputs(static_cast<std::size_t>(n) * width, 0), targets(inputs.size(), 0);
  for (int j = 0; j < n; ++j)
    for (int t = 0; t < static_cast<int>(encoded[j].size()); ++t) {
      // A sample a b c beside one of five tokens has width 4: inputs a b c 0, targets b c 0 0.
      // Only rows of the longest length lose their last token from the inputs; in shorter rows it
      // stays, facing a padding target that the loss must mask by length.
      if (t < width) inputs[std::size_t(j) * width + t] = encoded[j][t];
      if (t > 0) targets[std::size_t(j) * width + t - 1] = encoded[j][t];
    }
  index_ = end;
  return LoRABatch{mx::array(inputs.data(), {n, width}, mx::int32), mx::array(targets.data(), {n, width}, mx::int32),
                   mx::array(lengths.data(), {n}, mx::int32)};
}

}  // namespace lm
