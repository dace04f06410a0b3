#pragma once
// LoRA training sets and their batches. A set is "<name>.jsonl" (one JSON object with a
// "text" value per line) or, failing that, "<name>.txt" (one sample per non-empty line)
// in a directory; LoRABatchIterator cuts a list of samples into padded token batches
// with next-token targets.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "lm/runtime/tokenizer/tokenizer.h"
#include "mx/array.h"

namespace lm {

class LoRADataError : public std::runtime_error {
 public:
  enum class Kind { fileNotFound, unreadableFile, malformedLine };
  // "Could not find data file '<name>' in directory '<percent-encoded path>'."
  static LoRADataError fileNotFound(const std::filesystem::path& directory, const std::string& name);
  // "Could not read data file '<path>'."
  static LoRADataError unreadableFile(const std::filesystem::path& file);
  // "Line <n> of '<path>' is not a JSON object with a text value: <detail>"
  static LoRADataError malformedLine(const std::filesystem::path& file, std::size_t line, const std::string& detail);
  Kind kind() const { return kind_; }

 private:
  LoRADataError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  Kind kind_;
};

// The path with every byte outside the unreserved characters, the sub-delimiters, ":",
// "@" and "/" written as %XX.
std::string percentEncodedPath(const std::filesystem::path& path);

// "<name>.jsonl" in the directory, else "<name>.txt"; LoRADataError when neither exists.
std::vector<std::string> loadLoRAData(const std::filesystem::path& directory, const std::string& name);
// By extension: ".jsonl" or ".txt" (std::invalid_argument for any other).
std::vector<std::string> loadLoRADataFile(const std::filesystem::path& file);
// The "text" of every line that begins with "{"; other lines are skipped, objects
// without "text" (or with null) add nothing. A line that does not decode fails the
// whole read (malformedLine); an unreadable file is unreadableFile.
std::vector<std::string> loadLoRAJSONL(const std::filesystem::path& file);
// Every non-empty line, unchanged.
std::vector<std::string> loadLoRAText(const std::filesystem::path& file);

// Pieces of the text between newline characters (LF, VT, FF, CR, NEL, LS, PS), so CR LF
// leaves an empty piece between the two.
std::vector<std::string> splitLines(const std::string& text);

// One batch: inputs and targets int32 [n, T - 1], lengths int32 [n] (each sample's full
// token count), T the longest sample's token count.
struct LoRABatch {
  mx::array inputs;
  mx::array targets;
  mx::array lengths;
};

// Batches of a data set. Training iterators never end and reshuffle at every new pass
// (the first pass is shuffled at construction); the others walk the set once in order.
// Copies carry their position.
class LoRABatchIterator {
 public:
  LoRABatchIterator(std::vector<std::string> dataset, std::shared_ptr<const Tokenizer> tokenizer, int batchSize,
                    bool train);

  // The next batch; nothing once a non-training pass is over. A batch whose longest
  // sample exceeds 2048 tokens prints a warning on standard output and is kept whole.
  std::optional<LoRABatch> next();

  const std::vector<std::size_t>& indices() const { return indices_; }
  std::size_t index() const { return index_; }

 private:
  std::shared_ptr<const std::vector<std::string>> dataset_;
  std::shared_ptr<const Tokenizer> tokenizer_;
  int batchSize_;
  bool train_;
  std::vector<std::size_t> indices_;
  std::size_t index_ = 0;
};

}  // namespace lm
