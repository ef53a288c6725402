#pragma once
// The command wrappers: one family of templates that turns a plain command
// body (typed arguments in, a result or an ErrorCode out) into the handler of
// a page call. A wrapper reads the arguments strictly in the listed order
// (the first failure rejects the call with the host's argument-error text and
// the body does not run), calls the body, and answers: the result's JSON on
// success, the bare code as a JSON string on failure. Exactly one answer per
// call: ReplyOnce rejects a call that ended without one, also when the body
// throws.
//
// A body's parameter types choose the argument readers (command_arguments.h),
// its result type the JSON form (command_result.h). Synchronous bodies return
// Result<T> / Status; asynchronous bodies return asio::awaitable<Result<T>>
// (or a plain Result<T>, run inside the task) and take their parameters by
// value.

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>

#include "common/error_code.h"
#include "shell/command_arguments.h"
#include "shell/command_result.h"
#include "shell/reply_once.h"

namespace velmo::shell {

// A text usable as a template argument (command names and argument keys).
template <std::size_t N>
struct FixedText {
    char text[N]{};
    constexpr FixedText(const char (&source)[N]) { std::copy_n(source, N, text); }
    constexpr std::string_view view() const { return std::string_view(text, N - 1); }
};

enum class CommandMode { synchronous, asynchronous };

struct CommandEntry {
    std::string_view name;
    CommandMode mode;
    void (*run)(PendingCall call);                    // synchronous commands
    asio::awaitable<void> (*task)(PendingCall call);  // asynchronous commands
};

namespace detail {

template <typename T>
struct IsAwaitable : std::false_type {};
template <typename T>
struct IsAwaitable<asio::awaitable<T>> : std::true_type {
    using Value = T;
};

template <typename F>
struct BodyTraits;
template <typename R, typename... A>
struct BodyTraits<R (*)(A...)> {
    using Return = R;
    using Arguments = std::tuple<std::remove_cvref_t<A>...>;
    static constexpr std::size_t arity = sizeof...(A);
};

template <typename T>
struct ResultValue;
template <typename T>
struct ResultValue<std::expected<T, ErrorCode>> {
    using Type = T;
};

template <typename T>
void answer(ReplyOnce& reply, const std::expected<T, ErrorCode>& result) {
    if (!result) {
        reply.reject(code_rejection(result.error().text()));
    } else if constexpr (std::is_void_v<T>) {
        reply.resolve("null");
    } else {
        reply.resolve(ResultWriter<T>::write(*result));
    }
}

// Reads argument I into its slot; on failure rejects the call and says so.
template <std::size_t I, typename Slots>
bool read_one(PendingCall& call, Slots& slots, std::string_view key) {
    using Value = typename std::tuple_element_t<I, Slots>::value_type;
    auto value = [&] {
        if constexpr (RecordArgument<Value>) {
            return ArgumentReader<Value>::read(call.arguments, key, call.app, call.repeated_members);
        } else {
            return ArgumentReader<Value>::read(call.arguments, key, call.app);
        }
    }();
    if (!value) {
        call.reply.reject(host::argument_error_text(call.command, std::string(key), value.error()));
        return false;
    }
    std::get<I>(slots).emplace(std::move(*value));
    return true;
}

template <typename Arguments, std::size_t... I>
std::optional<Arguments> read_arguments(PendingCall& call, const std::string_view (&keys)[sizeof...(I) + 1],
                                        std::index_sequence<I...>) {
    std::tuple<std::optional<std::tuple_element_t<I, Arguments>>...> slots;
    // && stops at the first argument that fails, so later keys are not read.
    const bool complete = (read_one<I>(call, slots, keys[I]) && ...);
    if (!complete) return std::nullopt;
    return Arguments(std::move(*std::get<I>(slots))...);
}

template <auto Body, FixedText... Keys>
std::optional<typename BodyTraits<decltype(Body)>::Arguments> read_body_arguments(PendingCall& call) {
    using Traits = BodyTraits<decltype(Body)>;
    static constexpr std::string_view keys[] = {Keys.view()..., std::string_view()};
    return read_arguments<typename Traits::Arguments>(call, keys, std::make_index_sequence<Traits::arity>());
}

template <auto Body, FixedText... Keys>
void run_synchronous(PendingCall call) {
    try {
        auto arguments = read_body_arguments<Body, Keys...>(call);
        if (!arguments) return;
        const auto result = std::apply(Body, std::move(*arguments));
        answer(call.reply, result);
    } catch (...) {
        // ReplyOnce answers the call when it goes away.
    }
}

template <auto Body, FixedText... Keys>
asio::awaitable<void> run_task(PendingCall call) {
    using Return = typename BodyTraits<decltype(Body)>::Return;
    try {
        auto arguments = read_body_arguments<Body, Keys...>(call);
        if (!arguments) co_return;
        if constexpr (IsAwaitable<Return>::value) {
            const auto result = co_await std::apply(Body, std::move(*arguments));
            answer(call.reply, result);
        } else {
            const auto result = std::apply(Body, std::move(*arguments));
            answer(call.reply, result);
        }
    } catch (...) {
        // ReplyOnce answers the call when the task's frame goes away.
    }
}

}  // namespace detail

// A synchronous command: its wrapper runs on the calling thread and has
// answered before it returns. Keys name the body's parameters in order (the
// key of an application handle is listed but never looked at).
template <FixedText Name, auto Body, FixedText... Keys>
constexpr CommandEntry sync_command() {
    static_assert(sizeof...(Keys) == detail::BodyTraits<decltype(Body)>::arity, "one key per body parameter");
    return CommandEntry{Name.view(), CommandMode::synchronous, &detail::run_synchronous<Body, Keys...>, nullptr};
}

// An asynchronous command: the call moves into a detached task on the run
// time, which reads its own arguments and answers.
template <FixedText Name, auto Body, FixedText... Keys>
constexpr CommandEntry async_command() {
    static_assert(sizeof...(Keys) == detail::BodyTraits<decltype(Body)>::arity, "one key per body parameter");
    return CommandEntry{Name.view(), CommandMode::asynchronous, nullptr, &detail::run_task<Body, Keys...>};
}

}  // namespace velmo::shell
