// The local model translator: prompts, token budgets, the two servers' requests and the
// reading of their replies. Anything that goes wrong ends in the dictionary translation.
#include <algorithm>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "corvane_desktop/translate_engine.hpp"
#include "quarn_core/bounded_json.hpp"
#include "quarn_core/utf8.hpp"
#include "translate_engine_http.hpp"

namespace corvane_desktop::translate_engine {

namespace tr = quarn_core::translate;

namespace {

// Counts characters rather than bytes by stepping quarn_core::utf8::next to the end; both token
// budgets scale with this count.
std::size_t char_count(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t pos = 0; pos < text.size(); ++n) quarn_core::utf8::next(text, pos);
    return n;
}

// The request bodies are written with sorted keys, as the servers have always received them.
using SortedJson = nlohmann::json;

// Shared by the single and batch prompts as their first two rules, so the rules after them are
// numbered from 3.
constexpr std::string_view kLineWordByWord = "1. 严格逐词 / 逐短语翻译，只翻译原文出现的词；\n";
constexpr std::string_view kLineNoAdditions = "2. 绝对不要添加原文里没有的形容词、修饰语或解释；\n";

}  // namespace

// Maps a locale tag to the code sent to the python server and the language name put into the
// native prompt; any unlisted tag, including an empty one, falls back to Simplified Chinese.
TargetInfo target_info(std::string_view target) {
    if (target == "zh" || target == "zh-CN") return {"zh", "中文"};
    if (target == "zh-TW") return {"zh-Hant", "繁体中文"};
    if (target == "en" || target == "en-US") return {"en", "英语"};
    if (target == "ja" || target == "ja-JP") return {"ja", "日语"};
    if (target == "ko" || target == "ko-KR") return {"ko", "韩语"};
    if (target == "ru" || target == "ru-RU") return {"ru", "俄语"};
    if (target == "th" || target == "th-TH") return {"th", "泰语"};
    return {"zh", "中文"};
}

// One text's token limit is 1.2 per character plus 24, clamped to 32..200 and truncated: 10
// characters give 12 + 24 = 36, 5 give 30 raised to 32, and 200 give 264 cut to 200.
std::uint32_t single_budget(std::string_view text) {
    float budget = static_cast<float>(char_count(text)) * 1.2f + 24.0f;
    if (budget < 32.0f) budget = 32.0f;
    if (budget > 200.0f) budget = 200.0f;
    return static_cast<std::uint32_t>(budget);
}

// Starts at 16 and adds 1.2 per character plus 12 for each text, truncating each term, then clamps
// the sum to 64..512: three texts of 10 characters give 16 + 3 × 24 = 88, and an empty span gives
// 64.
std::uint32_t batch_budget(std::span<const std::string> texts) {
    std::uint64_t sum = 16;
    for (const auto& t : texts) sum += static_cast<std::uint64_t>(static_cast<float>(char_count(t)) * 1.2f + 12.0f);
    return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(sum, 64, 512));
}

std::string native_prompt(std::string_view text, std::string_view language) {
    return fmt::format("你是一个音效素材库翻译引擎。将下面的音效描述翻译成{0}。要求：\n{1}{2}"
                       "3. 输出为简短的{0}词组，用顿号或逗号分隔，不要组成完整句子。\n"
                       "待翻译文本：\n{3}",
                       language, kLineWordByWord, kLineNoAdditions, text);
}

std::string python_prompt(std::string_view text, std::string_view code) {
    return fmt::format("[SRC:en] [TGT:{}] {}", code, text);
}

std::string batch_prompt(std::span<const std::string> texts) {
    std::string out = fmt::format(
        "下面有若干条英文音效描述，请逐条翻译成中文。\n要求：\n{}{}"
        "3. 输出为简短的中文词组，用顿号或逗号分隔，不要组成完整句子；\n"
        "4. 严格按照输入顺序，每条译文占一行，共 {} 行；不要编号、不要引号、不要空行、不要任何额外说明。\n"
        "待翻译文本（每行一条）：\n",
        kLineWordByWord, kLineNoAdditions, texts.size());
    // Numbers the inputs from 1 so that reply lines are matched by position; batch_reply_lines
    // strips such numbers when the model copies them.
    for (std::size_t i = 0; i < texts.size(); ++i) out += fmt::format("{}. {}\n", i + 1, texts[i]);
    return out;
}

// nlohmann::json objects keep their keys in sorted order, so the dumped text lists keys
// alphabetically.
std::string native_body(std::string_view prompt, std::uint32_t budget) {
    SortedJson body{{"max_tokens", budget},
                    {"messages", SortedJson::array({SortedJson{{"content", prompt}, {"role", "user"}}})},
                    {"repeat_penalty", 1.05},
                    {"stream", false},
                    {"temperature", 0.3},
                    {"top_k", 20},
                    {"top_p", 0.9}};
    // The replace handler turns invalid UTF-8 in the prompt into U+FFFD instead of throwing during
    // the dump.
    return body.dump(-1, ' ', false, SortedJson::error_handler_t::replace);
}

std::string python_body(std::string_view prompt, std::uint32_t budget, bool raw) {
    SortedJson body{{"n_predict", budget}, {"prompt", prompt}, {"raw", raw},
                    {"stream", false},     {"temperature", 0.3}, {"top_p", 0.9}};
    return body.dump(-1, ' ', false, SortedJson::error_handler_t::replace);
}

// Takes at most count non-blank lines, stripping a leading number followed by ".", ")" or "、". For
// "1. rain\n2) wind\n\n3、 birds" with count 3, it gives rain, wind and birds. Digits with no mark
// after them stay. Reading stops at the first line that looks like a prompt echo, so fewer than
// count lines can come back.
std::vector<std::string> batch_reply_lines(std::string_view reply, std::size_t count) {
    std::vector<std::string> out;
    if (count == 0) return out;
    std::size_t start = 0;
    // Using <= lets the last piece after the final newline, or an empty reply, be read; after a
    // trailing newline, the empty piece is skipped and start moves past the end.
    while (start <= reply.size()) {
        std::size_t end = reply.find('\n', start);
        if (end == std::string_view::npos) end = reply.size();
        std::string_view line = tr::trim_white(reply.substr(start, end - start));
        start = end + 1;
        std::size_t digits = 0;
        while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') ++digits;
        if (digits > 0) {
            std::string_view rest = line.substr(digits);
            std::size_t mark = 0;
            if (rest.starts_with(".") || rest.starts_with(")")) mark = 1;
            else if (rest.starts_with("、")) mark = std::string_view("、").size();
            if (mark > 0) {
                line = rest.substr(mark);
                if (line.starts_with(' ')) line.remove_prefix(1);
            }
        }
        line = tr::trim_white(line);
        if (line.empty()) continue;
        if (tr::looks_like_prompt_echo(line, "zh")) break;
        out.emplace_back(line);
        if (out.size() == count) break;
    }
    return out;
}

namespace {

// Makes a fresh client for each request and turns every failure into nullopt: no client, a
// transfer error, a status outside 200..299, an unparsable body, or a text_of result that is null
// or not a string. The text comes back trimmed of white space.
std::optional<std::string> post_json(const ServerSettings& s, std::string_view path, const std::string& body,
                                     const std::function<const SortedJson*(const SortedJson&)>& text_of) {
    auto client = http::Client::create(s.request_timeout);
    if (!client) return std::nullopt;
    auto response = client->post(s.url(path), body);
    if (!response || !response->success()) return std::nullopt;
    auto reply = quarn_core::bounded_json::parse<SortedJson>(response->body);
    if (!reply) return std::nullopt;
    const SortedJson* text = text_of(*reply);
    if (!text || !text->is_string()) return std::nullopt;
    return std::string(tr::trim_white(text->get_ref<const std::string&>()));
}

}  // namespace

std::optional<std::string> TranslationEngine::post_native(std::string_view prompt, std::uint32_t budget) {
    // For a chat-completions reply, the text is choices[0].message.content. Each level is checked
    // before indexing, so a reply of another shape gives nullopt rather than an exception.
    return post_json(config_.server, "/v1/chat/completions", native_body(prompt, budget),
                     [](const SortedJson& r) -> const SortedJson* {
                         if (!r.is_object() || !r.contains("choices") || !r["choices"].is_array() ||
                             r["choices"].empty())
                             return nullptr;
                         const SortedJson& first = r["choices"][0];
                         if (!first.is_object() || !first.contains("message") || !first["message"].is_object() ||
                             !first["message"].contains("content"))
                             return nullptr;
                         return &first["message"]["content"];
                     });
}

std::optional<std::string> TranslationEngine::post_python(std::string_view prompt, std::uint32_t budget, bool raw) {
    return post_json(config_.server, "/completion", python_body(prompt, budget, raw),
                     [](const SortedJson& r) -> const SortedJson* {
                         // The completion endpoint's reply holds the text under a top-level
                         // content key.
                         if (!r.is_object() || !r.contains("content")) return nullptr;
                         return &r["content"];
                     });
}

std::optional<std::string> TranslationEngine::en_to_zh(std::string_view text) { return en_to_target(text, "zh-CN"); }

// Chinese-to-English translation never uses the model, only the dictionary.
std::optional<std::string> TranslationEngine::zh_to_en(std::string_view text) { return tr::zh_to_en_dict(text); }

std::optional<std::string> TranslationEngine::en_to_target(std::string_view text, std::string_view target) {
    const TargetInfo info = target_info(target);
    // Blank input gives nullopt without asking either the server or the dictionary.
    if (tr::trim_white(text).empty()) return std::nullopt;
    if (!ensure_server()) return tr::en_to_zh_dict(text);
    const std::uint32_t budget = single_budget(text);
    auto reply = use_python_ ? post_python(python_prompt(text, info.code), budget, false)
                             : post_native(native_prompt(text, info.language), budget);
    // A reply is kept only if it is non-empty and is not an echo of the prompt for the target's
    // code. Otherwise, as when the server is not ready, the English-to-Chinese dictionary result
    // is returned.
    if (reply && !reply->empty() && !tr::looks_like_prompt_echo(*reply, info.code)) {
        touch();
        return reply;
    }
    return tr::en_to_zh_dict(text);
}

std::vector<std::optional<std::string>> TranslationEngine::en_to_zh_batch(std::span<const std::string> texts) {
    std::vector<std::optional<std::string>> out;
    if (texts.empty()) return out;
    // Only called while out is still empty, so the result is one dictionary entry per input, in
    // order.
    auto dictionary_of_all = [&] {
        for (const auto& t : texts) out.push_back(tr::en_to_zh_dict(t));
        return out;
    };
    if (!ensure_server()) return dictionary_of_all();
    const std::string prompt = batch_prompt(texts);
    const std::uint32_t budget = batch_budget(texts);
    // The python server gets the batch prompt with raw set, instead of the tagged python_prompt
    // used for single texts.
    auto reply = use_python_ ? post_python(prompt, budget, true) : post_native(prompt, budget);
    if (!reply) return dictionary_of_all();
    touch();
    // Reply lines become the translations of the first texts in order. When a reply is empty or
    // runs short, the loop below fills the remaining texts one at a time.
    for (std::string& line : batch_reply_lines(*reply, texts.size())) out.emplace_back(std::move(line));
    for (std::size_t i = out.size(); i < texts.size(); ++i) {
        auto one = en_to_target(texts[i], "zh-CN");
        // When en_to_target gives nullopt, as it does for blank text, the dictionary is asked
        // directly.
        out.push_back(one ? std::move(one) : tr::en_to_zh_dict(texts[i]));
    }
    return out;
}

}  // namespace corvane_desktop::translate_engine
