// Training sets found by name, the two file readers and the padded batches.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include "lm/training/lora_data.h"
#include "lm/training/tests/byte_tokenizer.h"
#include "mx/ops.h"
#include "mx/transforms.h"

namespace lm {
namespace {

namespace fs = std::filesystem;

// One token per byte (the byte's value + 10), after a leading 1 (special tokens added).
std::shared_ptr<const Tokenizer> byteTokenizer() { return std::make_shared<testing::ByteTokenizer>(10, 1); }

class Data : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time apart, and the blank in the
    // name is what the percent-encoding check below relies on. Anything left under that name is
    // removed first.
    root = fs::temp_directory_path() / ("lm_training_data " + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root);
  }
  void TearDown() override { fs::remove_all(root); }
  fs::path write(const std::string& name, const std::string& text) {
    // The stream is a temporary, destroyed at the end of this statement, so the text is flushed
    // and the file closed before its path is returned.
    std::ofstream(root / name, std::ios::binary) << text;
    return root / name;
  }
  fs::path root;
};

// Copies a two-dimensional array into nested vectors for comparison. The array has to be evaluated
// before its data pointer is read.
std::vector<std::vector<int>> rows(const mx::array& a) {
  mx::array t = mx::astype(a, mx::int32);
  mx::eval(t);
  std::vector<std::vector<int>> out(t.shape(0));
  for (int i = 0; i < t.shape(0); ++i) out[i].assign(t.data<int32_t>() + i * t.shape(1), t.data<int32_t>() + (i + 1) * t.shape(1));
  return out;
}

// Like rows, but flat, for arrays of one dimension.
std::vector<int> values(const mx::array& a) {
  mx::array t = mx::astype(a, mx::int32);
  mx::eval(t);
  return std::vector<int>(t.data<int32_t>(), t.data<int32_t>() + t.size());
}

// "train" exists in both forms and must come from the .jsonl file, "valid" only as .txt, and
// "test" not at all.
TEST_F(Data, SetsAreFoundAsJSONLinesFirstThenText) {
  write("train.jsonl", "{\"text\": \"from jsonl\"}\n");
  write("train.txt", "from txt\n");
  write("valid.txt", "only txt\n");
  EXPECT_EQ(loadLoRAData(root, "train"), std::vector<std::string>{"from jsonl"});
  EXPECT_EQ(loadLoRAData(root, "valid"), std::vector<std::string>{"only txt"});
  try {
    loadLoRAData(root, "test");
    ADD_FAILURE() << "no error";
  } catch (const LoRADataError& e) {
    EXPECT_EQ(e.kind(), LoRADataError::Kind::fileNotFound);
    // The directory's name holds a blank, shown as %20.
    EXPECT_EQ(std::string(e.what()), "Could not find data file 'test' in directory '" +
                                         root.parent_path().string() + "/lm_training_data%20" +
                                         std::to_string(::getpid()) + "'.");
  }
}

// Only the first and last lines give samples. Between them stand an empty line, an indented
// object, a comment, an array, a null text and an object without text, all of which are skipped.
TEST_F(Data, JSONLinesSkipWhatIsNotAnObjectAndRefuseBrokenOnes) {
  const std::string lf =
      "{\"text\": \"a\", \"other\": 1}\n\n {\"text\": \"indented\"}\n# comment\n[1]\n{\"text\": null}\n{\"x\": 2}\n"
      "{\"text\": \"b\\u00e9\"}";
  std::string crlf;
  // The same content with CR LF endings has to load alike: the extra empty piece between CR and LF
  // is skipped.
  for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_EQ(loadLoRAJSONL(write("lf.jsonl", lf)), (std::vector<std::string>{"a", "b\xC3\xA9"}));
  EXPECT_EQ(loadLoRAJSONL(write("crlf.jsonl", crlf)), (std::vector<std::string>{"a", "b\xC3\xA9"}));

  // The first text has a value of the wrong type, the second broken JSON. Both faults are on the
  // second line, and the good first line does not save the read.
  for (const std::string bad : {"{\"text\": \"a\"}\n{\"text\": 5}\n", "{\"text\": \"a\"}\n{\"text\": \"unterminated}\n"}) {
    try {
      loadLoRAJSONL(write("bad.jsonl", bad));
      ADD_FAILURE() << "no error for " << bad;
    } catch (const LoRADataError& e) {
      EXPECT_EQ(e.kind(), LoRADataError::Kind::malformedLine);
      EXPECT_NE(std::string(e.what()).find("Line 2 of "), std::string::npos) << e.what();
    }
  }
  EXPECT_THROW(loadLoRAJSONL(root / "missing.jsonl"), LoRADataError);
}

TEST_F(Data, TextKeepsEveryNonEmptyLineUnchanged) {
  // The CR and the LF after "b" each end a piece, and the empty piece between them is dropped. The
  // blanks around "c" stay.
  EXPECT_EQ(loadLoRAText(write("t.txt", "a\n\nb\r\n c \n")), (std::vector<std::string>{"a", "b", " c "}));
  EXPECT_EQ(splitLines("x\xE2\x80\xA8y\xC2\x85z"), (std::vector<std::string>{"x", "y", "z"}));
}

TEST(LoRABatches, PassesOfTenSamplesInBatchesOfFour) {
  std::vector<std::string> samples;
  for (int i = 0; i < 10; ++i) samples.push_back(std::string(1, char('a' + i)));
  auto tokenizer = byteTokenizer();

  // Column 0 of the inputs holds the begin id, so column 0 of the targets holds the sample's
  // single byte. Taking off the offset and 'a' gives the sample's index: "c" is 99, its id 109,
  // its index 2.
  auto firstTokens = [](const LoRABatch& b) {
    std::vector<int> out;
    for (auto& row : rows(b.targets)) out.push_back(row.at(0) - 10 - 'a');
    return out;
  };

  LoRABatchIterator ordered(samples, tokenizer, 4, false);
  std::vector<int> seen;
  for (std::size_t expected : {4, 4, 2}) {
    auto b = ordered.next();
    ASSERT_TRUE(b);
    EXPECT_EQ(b->inputs.shape(0), int(expected));
    for (int i : firstTokens(*b)) seen.push_back(i);
  }
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_FALSE(ordered.next());
  // Asked again after the end, the iterator stays finished.
  EXPECT_FALSE(ordered.next());

  // The order within a shuffled pass is random, so only its content is compared. A multiset would
  // also show a sample that came twice.
  LoRABatchIterator training(samples, tokenizer, 4, true);
  for (int pass = 0; pass < 3; ++pass) {
    std::multiset<int> passSamples;
    for (std::size_t expected : {4, 4, 2}) {
      auto b = training.next();
      ASSERT_TRUE(b);
      EXPECT_EQ(b->inputs.shape(0), int(expected));
      for (int i : firstTokens(*b)) passSamples.insert(i);
    }
    EXPECT_EQ(passSamples, (std::multiset<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  }
  // This takes the first batch of a fourth pass, so the copy is made in mid-pass. The next batch
  // then needs no reshuffle, and both iterators read it from equal index lists; after a pass
  // ended, their orders could differ.
  training.next();
  LoRABatchIterator copy = training;  // a copy carries the position
  EXPECT_EQ(firstTokens(*copy.next()), firstTokens(*training.next()));

  // With no samples the pass is over before it starts, so there is no batch at all rather than one
  // with zero rows.
  LoRABatchIterator empty({}, tokenizer, 4, false);
  EXPECT_FALSE(empty.next());
}

TEST(LoRABatches, RowsArePaddedWithNextTokenTargets) {
  auto tokenizer = byteTokenizer();
  // 3 and 5 tokens with the leading special token.
  LoRABatchIterator it({"xy", "pqrs"}, tokenizer, 2, false);
  auto b = it.next();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->inputs.shape(), (mx::Shape{2, 4}));
  EXPECT_EQ(b->targets.shape(), (mx::Shape{2, 4}));
  EXPECT_EQ(b->inputs.dtype(), mx::int32);
  EXPECT_EQ(values(b->lengths), (std::vector<int>{3, 5}));
  // The expected ids are each byte plus the tokenizer's offset of 10.
  const int x = 'x' + 10, y = 'y' + 10, p = 'p' + 10, q = 'q' + 10, r = 'r' + 10, s = 's' + 10;
  // The longest sample has 5 tokens, so rows are 4 wide. The short row keeps its last token y in
  // the inputs, where the target opposite is padding.
  EXPECT_EQ(rows(b->inputs), (std::vector<std::vector<int>>{{1, x, y, 0}, {1, p, q, r}}));
  EXPECT_EQ(rows(b->targets), (std::vector<std::vector<int>>{{x, y, 0, 0}, {p, q, r, s}}));
}

TEST(LoRABatches, LongSamplesAreWarnedAboutAndKept) {
  auto tokenizer = byteTokenizer();
  // The begin id adds one token to each sample, which puts the two cases on either side of the
  // limit: exactly 2048 tokens must stay silent and 2049 must warn.
  for (int bytes : {2047, 2048}) {  // 2048 and 2049 tokens
    LoRABatchIterator it({std::string(bytes, 'a'), "b"}, tokenizer, 2, false);
    ::testing::internal::CaptureStdout();
    auto b = it.next();
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(b);
    // The width is the token count less one, which equals the number of bytes, so the long sample
    // was not cut.
    EXPECT_EQ(b->inputs.shape(), (mx::Shape{2, bytes}));
    EXPECT_EQ(out, bytes == 2048 ? "[WARNING] Some sequences are longer than 2048 tokens.\n"
                                   "Consider pre-splitting your data to save memory.\n"
                                 : "");
  }
}

}  // namespace
}  // namespace lm
