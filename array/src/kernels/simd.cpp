#include "kernels/simd.h"

#include "mx/cpu.h"
#include "prims.h"

namespace mx::simd {

const Table& table() {
    static const Table* t = [] {
        const char* level = cpu::level_name();
        if (level[0] == 'a' && level[3] == '5') return &avx512::table();
        if (level[0] == 'a') return &avx2::table();
        return &scalar::table();
    }();
    return *t;
}

UnaryF32 unary_f32(UnaryOp op) {
    const Table& t = table();
    switch (op) {
        case UnaryOp::Exp: return t.exp;
        case UnaryOp::Log: return t.log;
        case UnaryOp::Sigmoid: return t.sigmoid;
        case UnaryOp::Negative: return t.neg;
        case UnaryOp::Abs: return t.abs;
        case UnaryOp::Square: return t.square;
        case UnaryOp::Sqrt: return t.sqrt;
        case UnaryOp::Rsqrt: return t.rsqrt;
        default: return nullptr;
    }
}

BinaryF32 binary_f32(BinaryOp op) {
    const Table& t = table();
    switch (op) {
        case BinaryOp::Add: return t.add;
        case BinaryOp::Subtract: return t.sub;
        case BinaryOp::Multiply: return t.mul;
        case BinaryOp::Divide: return t.div;
        case BinaryOp::Maximum: return t.max;
        case BinaryOp::Minimum: return t.min;
        case BinaryOp::SiluMultiply: return t.silu_mul;
        default: return nullptr;
    }
}

}  // namespace mx::simd
