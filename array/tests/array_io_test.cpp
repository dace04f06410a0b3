// Safetensors round trips and a table of malformed files.
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "test_util.h"

using namespace mx;
namespace fs = std::filesystem;

namespace {

// Each test makes its own directory, and the destructor removes it with its contents, also when a
// fatal ASSERT returns early. Declared first in the tests, it is destroyed last, after the arrays
// loaded from its files.
struct TempDir {
    fs::path path;
    // mkdtemp replaces the six X characters in place, so the template has to be a writable local
    // array and not a string literal.
    TempDir() {
        char tmpl[] = "/tmp/mx_io_test_XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path); }
    std::string file(const std::string& name) const { return (path / name).string(); }
};

// Builds a file by hand as length field, header and data, with no checks, so the three parts may
// disagree. A negative len_override stores the real header size; zero or more is stored as given.
void write_raw(const std::string& path, const std::string& header, const std::string& data, int64_t len_override = -1) {
    std::ofstream f(path, std::ios::binary);
    uint64_t n = len_override >= 0 ? static_cast<uint64_t>(len_override) : header.size();
    // The length goes out low byte first, whatever the host order: 200 becomes 0xc8 followed by
    // seven zero bytes.
    for (int i = 0; i < 8; ++i) f.put(static_cast<char>(n >> (8 * i)));
    f << header << data;
}

}  // namespace

TEST(ArraySafetensors, RoundTripAllDtypesAndMetadata) {
    TempDir dir;
    std::unordered_map<std::string, array> arrays;
    int i = 0;
    // Keys follow the list order, so bool_ is t0 and float32 is t11. The lifetime check below asks
    // for t11 by name, so a type inserted ahead of float32 would change what it tests.
    for (Dtype dt : {bool_, uint8, int8, uint16, int16, uint32, int32, uint64, int64, float16, bfloat16, float32, float64})
        arrays.emplace("t" + std::to_string(i++), astype(reshape(arange(6), {2, 3}), dt));
    arrays.emplace("scalar", array(3.5f));                               // 0-d
    arrays.emplace("empty", zeros({0, 4}));                              // 0 elements
    arrays.emplace("view", transpose(reshape(arange(6.0), {2, 3})));     // non-contiguous is written dense
    std::unordered_map<std::string, std::string> meta{{"format", "mlx"}, {"note", "ünïcode \"quoted\""}};
    auto path = dir.file("a.safetensors");
    save_safetensors(path, arrays, meta);
    auto [loaded, lmeta] = load_safetensors(path);
    EXPECT_EQ(lmeta, meta);
    // A fatal check, because a missing key would make at() throw in the loop below. Thirteen
    // dtypes and three special arrays make 16 entries.
    ASSERT_EQ(loaded.size(), arrays.size());
    for (auto& [k, v] : arrays) {
        auto& l = loaded.at(k);
        EXPECT_EQ(l.dtype(), v.dtype()) << k;
        EXPECT_EQ(l.shape(), v.shape()) << k;
        EXPECT_EQ(mxt::values(l), mxt::values(v)) << k;
    }
    // Loaded arrays view the mapping and outlive nothing they need.
    auto keep = loaded.at("t11");
    // Drops the map's own handles, so keep alone has to hold on to the data it reads. Element 5 of
    // t11 is 5.0, which doubles to 10.
    loaded.clear();
    EXPECT_EQ(mxt::values(keep * 2.0f)[5], 10.0);
    // Overwrite in place works (temporary file renamed), other extensions are refused.
    save_safetensors(path, {{"x", array({1.0f})}});
    // The first save held 16 tensors; a count of 1 shows that the second replaced the file and did
    // not add to it.
    EXPECT_EQ(load_safetensors(path).first.size(), 1u);
    EXPECT_THROW(save_safetensors(dir.file("a.npz"), arrays), std::runtime_error);
    EXPECT_THROW(load_safetensors(dir.file("a.bin")), std::runtime_error);
    // The extension is a valid one here, so the error has to come from the absent file and not
    // from the name check.
    EXPECT_THROW(load_safetensors(dir.file("missing.safetensors")), std::runtime_error);
    // Fails on a leftover temporary file with another extension, and on an a.npz created before
    // the save was refused.
    for (auto& e : fs::directory_iterator(dir.path)) EXPECT_EQ(e.path().extension(), ".safetensors") << e.path();
}

// Files are written in 2 MiB pieces: tensors that end short of, on and across piece
// boundaries come back byte for byte, and the file holds nothing else.
TEST(ArraySafetensors, LargeTensorsRoundTripAcrossWritePieces) {
    TempDir dir;
    const int piece = 2 << 20;
    std::unordered_map<std::string, array> arrays;
    int i = 0;
    // Elements are one byte, so these counts are also byte sizes. Values repeat every 251
    // elements, and 2097152 mod 251 is 47, so a piece written one place too early or too late
    // would not match by chance.
    for (int n : {5, 3 * piece / 2 + 3, piece, piece - 11, 1, 2 * piece + 17})
        arrays.emplace("t" + std::to_string(i++), astype(remainder(arange(n) * 7 + i, array(251)), uint8));
    auto path = dir.file("big.safetensors");
    save_safetensors(path, arrays);
    auto loaded = load_safetensors(path).first;
    ASSERT_EQ(loaded.size(), arrays.size());
    uintmax_t data = 0;
    for (auto& [k, v] : arrays) {
        auto& l = loaded.at(k);
        // Shapes are compared first and fatally, since equal broadcasts and could hide a
        // difference in shape.
        ASSERT_EQ(l.shape(), v.shape()) << k;
        EXPECT_TRUE(all(equal(l, v)).item<bool>()) << k;
        data += static_cast<uintmax_t>(v.nbytes());
    }
    std::ifstream f(path, std::ios::binary);
    uint64_t header = 0;
    // Reads the length back low byte first. The widening to 64 bits comes before the shift,
    // because shifts up to 56 do not fit an int.
    for (int b = 0; b < 8; ++b) header |= static_cast<uint64_t>(static_cast<unsigned char>(f.get())) << (8 * b);
    // The 8 is the length field itself. Gaps between tensors or bytes after the last one would
    // make the file larger than this sum.
    EXPECT_EQ(fs::file_size(path), 8 + header + data);
}

TEST(ArraySafetensors, Fp8IsWidened) {
    TempDir dir;
    auto path = dir.file("f8.safetensors");
    // 1.0 = 0x38, -2.0 = 0xc0, 448 = 0x7e, smallest subnormal 2^-9 = 0x01
    write_raw(path, R"({"w":{"dtype":"F8_E4M3","shape":[4],"data_offsets":[0,4]}})", std::string("\x38\xc0\x7e\x01", 4));
    auto w = load_safetensors(path).first.at("w");
    EXPECT_EQ(w.dtype(), bfloat16);
    // The results are exact, so no tolerance is needed. 0x7e has exponent bits 15 and fraction
    // bits 6: (1 + 6/8) * 2^(15 - 7) = 448.
    EXPECT_EQ(mxt::values(w), (std::vector<double>{1.0, -2.0, 448.0, 1.0 / 512}));
}

TEST(ArraySafetensors, MalformedFilesAreRejected) {
    TempDir dir;
    // Sixteen bytes are enough for most rows, so those fail on the header's own defect and not on
    // a short file. The row with offsets past the end asks for 32.
    const std::string ok_data(16, '\0');
    // Each row must end in std::runtime_error; std::invalid_argument or std::out_of_range would
    // fail the test, as they derive from logic_error. In the size mismatch row, three F32 values
    // need 12 bytes but the offsets span 8. In the huge dims row, 2^32 * 2^32 is 2^64, which wraps
    // to 0 in 64 bits.
    struct Case {
        const char* name;
        std::string header;
        std::string data;
        int64_t len;  // header length field, -1: the real length
    } cases[] = {
        {"truncated header", R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})", "", 200},
        {"length past file", R"({})", "", int64_t(1) << 40},
        {"zero length", "", "", 0},
        {"not json", "{nope", ok_data, -1},
        {"not an object", "[1,2]", ok_data, -1},
        {"offsets past end", R"({"a":{"dtype":"F32","shape":[8],"data_offsets":[0,32]}})", ok_data, -1},
        {"offsets reversed", R"({"a":{"dtype":"F32","shape":[0],"data_offsets":[8,4]}})", ok_data, -1},
        {"overlap", R"({"a":{"dtype":"F32","shape":[3],"data_offsets":[0,12]},"b":{"dtype":"F32","shape":[2],"data_offsets":[8,16]}})", ok_data, -1},
        {"size mismatch", R"({"a":{"dtype":"F32","shape":[3],"data_offsets":[0,8]}})", ok_data, -1},
        {"unknown dtype", R"({"a":{"dtype":"C128","shape":[1],"data_offsets":[0,16]}})", ok_data, -1},
        {"huge dims", R"({"a":{"dtype":"F32","shape":[4294967296,4294967296],"data_offsets":[0,16]}})", ok_data, -1},
        {"overflowing product", R"({"a":{"dtype":"U8","shape":[2147483647,2147483647,2147483647],"data_offsets":[0,16]}})", ok_data, -1},
        {"negative dim", R"({"a":{"dtype":"F32","shape":[-1],"data_offsets":[0,4]}})", ok_data, -1},
        {"float offsets", R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[0.5,4]}})", ok_data, -1},
        {"missing offsets", R"({"a":{"dtype":"F32","shape":[1]}})", ok_data, -1},
        {"metadata not strings", R"({"__metadata__":{"k":1}})", ok_data, -1},
        {"entry not object", R"({"a":3})", ok_data, -1},
        {"tensor named twice", R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[0,4]},"a":{"dtype":"F32","shape":[1],"data_offsets":[4,8]}})", ok_data, -1},
        {"empty tensor named twice", R"({"a":{"dtype":"F32","shape":[0],"data_offsets":[0,0]},"a":{"dtype":"F32","shape":[0],"data_offsets":[0,0]}})", ok_data, -1},
        {"metadata twice", R"({"__metadata__":{"k":"v"},"__metadata__":{"k":"w"}})", ok_data, -1},
        {"shape not a list", R"({"a":{"dtype":"F32","shape":{"0":1},"data_offsets":[0,4]}})", ok_data, -1},
        {"nested dimension", R"({"a":{"dtype":"F32","shape":[[1]],"data_offsets":[0,4]}})", ok_data, -1},
        {"three offsets", R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[0,4,8]}})", ok_data, -1},
        {"trailing bytes", R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[0,4]}} x)", ok_data, -1},
        {"bool byte 2", R"({"a":{"dtype":"BOOL","shape":[4],"data_offsets":[0,4]}})", std::string("\x01\x00\x02\x01", 4), -1},
    };
    for (auto& c : cases) {
        // The same name serves each row; opening the stream for output truncates the previous
        // contents.
        auto path = dir.file(std::string("bad.safetensors"));
        write_raw(path, c.header, c.data, c.len);
        EXPECT_THROW(load_safetensors(path), std::runtime_error) << c.name;
    }
    // A file shorter than the length field.
    {
        auto path = dir.file("short.safetensors");
        // The temporary stream is destroyed at the end of this statement, so the three bytes are
        // flushed and the file is closed before the load.
        std::ofstream(path, std::ios::binary) << "abc";
        EXPECT_THROW(load_safetensors(path), std::runtime_error);
    }
    // Unaligned tensor data is still read correctly.
    {
        auto path = dir.file("odd.safetensors");
        float v = 1.5f;
        // Tensor a owns the single leading byte, which pushes the float to data offset 1.
        std::string data = std::string(1, '\0') + std::string(reinterpret_cast<char*>(&v), 4);
        write_raw(path, R"({"a":{"dtype":"U8","shape":[1],"data_offsets":[0,1]},"b":{"dtype":"F32","shape":[1],"data_offsets":[1,5]}})", data);
        auto l = load_safetensors(path).first;
        EXPECT_EQ(l.at("b").item<float>(), 1.5f);
    }
    // Fields in any order, fields of no meaning skipped whole, empty tensors anywhere.
    {
        auto path = dir.file("fields.safetensors");
        int16_t v[2] = {-3, 7};
        write_raw(path,
                  R"({"__metadata__":{"format":"mlx"},"e":{"shape":[0,3],"data_offsets":[4,4],"dtype":"F32"},)"
                  R"("a":{"data_offsets":[0,4],"x":{"y":[1,{"z":null}],"w":"s"},"dtype":"I16","shape":[2]}})",
                  std::string(reinterpret_cast<char*>(v), 4));
        auto [l, meta] = load_safetensors(path);
        // Two, because __metadata__ comes back in the second member of the pair and is not counted
        // as a tensor.
        ASSERT_EQ(l.size(), 2u);
        EXPECT_EQ(l.at("e").shape(), (Shape{0, 3}));
        EXPECT_EQ(l.at("a").dtype(), int16);
        // Tensor e stands first in the header but sits at offset 4, the end of the data. It takes
        // no bytes, so a still reads its pair from offset 0.
        EXPECT_EQ(l.at("a").data<int16_t>()[1], 7);
        EXPECT_EQ(meta.at("format"), "mlx");
    }
}
