#pragma once
// Graph evaluation.
#include <functional>
#include <utility>
#include <vector>

#include "mx/array.h"

namespace mx {

// Computes the given arrays and whatever they depend on that is not yet computed.
// Nodes nobody asked for are never computed. Safe to call from several threads at once,
// also on graphs that share arrays: each node is computed once.
void eval(std::vector<array> outputs);

template <typename... Arrays, typename = std::enable_if_t<(std::is_convertible_v<Arrays, array> && ...)>>
void eval(Arrays&&... outputs) {
    eval(std::vector<array>{std::forward<Arrays>(outputs)...});
}

// Starts computing the arrays on a background thread and returns at once. A later eval
// (or data access) of them waits for that work. Errors surface on that later eval.
void async_eval(std::vector<array> outputs);

template <typename... Arrays, typename = std::enable_if_t<(std::is_convertible_v<Arrays, array> && ...)>>
void async_eval(Arrays&&... outputs) {
    async_eval(std::vector<array>{std::forward<Arrays>(outputs)...});
}

// ---- function transforms ----
// The function is traced: it runs once on stand-ins of the primals and the graph it
// builds is walked backwards. While tracing, evaluation inside the function keeps the
// graph (so item() or eval() in it is allowed).

// (outputs, cotangents of the primals) of fun at primals for the output cotangents.
std::pair<std::vector<array>, std::vector<array>> vjp(
    const std::function<std::vector<array>(const std::vector<array>&)>& fun, const std::vector<array>& primals,
    const std::vector<array>& cotangents);
std::pair<array, array> vjp(const std::function<array(const array&)>& fun, const array& primal,
                            const array& cotangent);

using ValueAndGradFn = std::function<std::pair<std::vector<array>, std::vector<array>>(const std::vector<array>&)>;
using SimpleValueAndGradFn = std::function<std::pair<array, std::vector<array>>(const std::vector<array>&)>;

// The first output must be a scalar; gradients of the inputs listed in argnums.
ValueAndGradFn value_and_grad(const std::function<std::vector<array>(const std::vector<array>&)>& fun,
                              const std::vector<int>& argnums);
ValueAndGradFn value_and_grad(const std::function<std::vector<array>(const std::vector<array>&)>& fun,
                              int argnum = 0);
SimpleValueAndGradFn value_and_grad(const std::function<array(const std::vector<array>&)>& fun,
                                    const std::vector<int>& argnums);
std::function<std::pair<array, array>(const array&)> value_and_grad(const std::function<array(const array&)>& fun);

std::function<std::vector<array>(const std::vector<array>&)> grad(
    const std::function<array(const std::vector<array>&)>& fun, const std::vector<int>& argnums);
std::function<std::vector<array>(const std::vector<array>&)> grad(
    const std::function<array(const std::vector<array>&)>& fun, int argnum = 0);
std::function<array(const array&)> grad(const std::function<array(const array&)>& fun);

// fun with a vector-Jacobian product of its own: gradient transforms do not walk the graph
// fun builds (it may hold operations without gradients, such as native kernels) but call
// fun_vjp(primals, cotangents of the outputs, outputs), which returns one cotangent per
// primal. Values are those of fun.
using CustomVJPFn = std::function<std::vector<array>(const std::vector<array>& primals,
                                                     const std::vector<array>& cotangents,
                                                     const std::vector<array>& outputs)>;
std::function<std::vector<array>(const std::vector<array>&)> custom_vjp(
    std::function<std::vector<array>(const std::vector<array>&)> fun, CustomVJPFn fun_vjp);

// Compilation keeps the function's meaning; here it returns the function itself (each
// call builds its graph anew), so compiled and plain calls give the same results.
std::function<std::vector<array>(const std::vector<array>&)> compile(
    std::function<std::vector<array>(const std::vector<array>&)> fun, bool shapeless = false);
void disable_compile();
void enable_compile();

// Waits until every async_eval started so far has finished.
void synchronize();
inline void synchronize(Stream) { synchronize(); }

}  // namespace mx
