/*
 * Turns a chat request into its JSON body and turns answer bodies into typed records. Writing is
 * plain string building, while reading parses the text under the limits of text/json_limits.h and
 * then pulls fields out through a FieldReader per object. A failure in a nested object is handed
 * up as text to the reader around it, so each parse checks the root reader once, just before it
 * returns. A record is therefore returned whole or not at all.
 */
#include "ai_providers/chat_protocol.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json/strict_json.h"
#include "text/json_limits.h"

namespace quorvel::ai_providers {

using nlohmann::json;

namespace {

const std::vector<std::string> kNoDuplicateFields;

std::string quoted(const std::string & s) { return json(s).dump(-1, ' ', false, json::error_handler_t::replace); }

// An absent key leaves `out` as it was; with `required`, the reader has already been told to
// demand it. A number written as 3.0 is refused, since the parser stores it as floating point.
void read_u32(FieldReader & r, std::string_view key, std::uint32_t & out, bool required) {
    if (required) r.require(key);
    const auto * v = r.field(key);
    if (!v) return;
    if (!v->is_number_integer()) return r.fail(fmt::format("invalid type: {}, expected u32 (field `{}`)", describe_json(*v), key));
    // The parser keeps non-negative integers as unsigned and negative ones as signed, so each kind
    // is compared in its own type. 4294967295 passes, while 4294967296 and -1 fail.
    if (v->is_number_unsigned() ? v->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()
                                : (v->get<std::int64_t>() < 0 || v->get<std::int64_t>() > std::numeric_limits<std::uint32_t>::max()))
        return r.fail(fmt::format("invalid value: {}, expected u32 (field `{}`)", describe_json(*v), key));
    out = static_cast<std::uint32_t>(v->get<std::uint64_t>());
}

// Absent and null both give an empty optional, but a usage object that is present must carry all
// three counts. The error is returned, not set on `root`, so the caller has to pass it on.
std::expected<std::optional<Usage>, std::string> read_usage(FieldReader & root) {
    const auto * u = root.field("usage");
    if (!u || u->is_null()) return std::optional<Usage>{};
    Usage out;
    FieldReader r(*u, "Usage", "/usage", kNoDuplicateFields);
    read_u32(r, "prompt_tokens", out.prompt_tokens, true);
    read_u32(r, "completion_tokens", out.completion_tokens, true);
    read_u32(r, "total_tokens", out.total_tokens, true);
    if (!r.ok()) return std::unexpected(r.error());
    return std::optional<Usage>(out);
}

// Runs `each` on every element of the required list "choices".
template <class Each> void read_choices(FieldReader & root, Each each) {
    // `each` returns an empty string for success. The first failing element ends the loop;
    // elements already stored by then are dropped with the whole record.
    root.require("choices");
    const auto * list = root.field("choices");
    if (!list) return;
    if (!list->is_array())
        return root.fail(fmt::format("invalid type: {}, expected a sequence (field `choices`)", describe_json(*list)));
    for (const auto & c : *list) {
        if (auto e = each(c); !e.empty()) return root.fail(std::move(e));
    }
}

}  // namespace

std::string float_text(float f) {
    if (!std::isfinite(f)) return "null";
    char buf[64];
    // Formatting the float itself gives 0.7; widened to double it would come out as
    // 0.699999988079071. Whole values such as 1 gain ".0" below, while 1e+20 already has its "e".
    // Non-finite values became null above because JSON has no form for them.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f);
    std::string s(buf, end);
    if (s.find_first_of(".e") == std::string::npos) s += ".0";
    return s;
}

// Built by hand because nlohmann::json would sort the keys and widen the temperature to double.
// Strings must pass through quoted(), or a quote or newline in a prompt would break the body.
std::string ZhipuChatRequest::to_json() const {
    std::string out = "{\"model\":" + quoted(model) + ",\"messages\":[";
    for (std::size_t i = 0; i < messages.size(); ++i) {
        if (i) out += ',';
        out += "{\"role\":" + quoted(messages[i].role) + ",\"content\":" + quoted(messages[i].content) + "}";
    }
    out += ']';
    if (temperature) out += ",\"temperature\":" + float_text(*temperature);
    if (max_tokens) out += ",\"max_tokens\":" + std::to_string(*max_tokens);
    out += std::string(",\"stream\":") + (stream ? "true" : "false");
    if (reasoning_effort) out += ",\"reasoning_effort\":" + quoted(*reasoning_effort);
    if (think) out += std::string(",\"think\":") + (*think ? "true" : "false");
    out += '}';
    return out;
}

std::expected<ZhipuChatResponse, std::string> ZhipuChatResponse::parse(std::string_view body) {
    auto doc = text::parse_json_limited<json>(body);
    if (!doc) return std::unexpected(doc.error());
    ZhipuChatResponse out;
    FieldReader r(*doc, "ZhipuChatResponse", "", kNoDuplicateFields);
    r.require("id");
    r.string("id", out.id);
    read_choices(r, [&out](const json & c) -> std::string {
        ChatChoice choice;
        FieldReader cr(c, "ChatChoice", "", kNoDuplicateFields);
        read_u32(cr, "index", choice.index, true);
        cr.require("message");
        if (const auto * m = cr.field("message")) {
            FieldReader mr(*m, "ChatMessage", "", kNoDuplicateFields);
            mr.require("role");
            mr.require("content");
            mr.string("role", choice.message.role);
            mr.string("content", choice.message.content);
            // The message's error climbs to the choice's reader, whose text then becomes the
            // lambda's result and lands on the root reader.
            if (!mr.ok()) cr.fail(mr.error());
        }
        cr.require("finish_reason");
        cr.string("finish_reason", choice.finish_reason);
        if (!cr.ok()) return cr.error();
        out.choices.push_back(std::move(choice));
        return {};
    });
    auto usage = read_usage(r);
    // Putting the usage error on the root reader lets the next check cover everything, and it
    // guards the `*usage` after it, which needs a value.
    if (!usage) r.fail(usage.error());
    if (!r.ok()) return std::unexpected(r.error());
    out.usage = *usage;
    return out;
}

std::expected<DeepSeekChatResponse, std::string> DeepSeekChatResponse::parse(std::string_view body) {
    auto doc = text::parse_json_limited<json>(body);
    if (!doc) return std::unexpected(doc.error());
    DeepSeekChatResponse out;
    FieldReader r(*doc, "DeepSeekChatResponse", "", kNoDuplicateFields);
    r.optional_string("id", out.id);
    read_choices(r, [&out](const json & c) -> std::string {
        DeepSeekChatChoice choice;
        FieldReader cr(c, "DeepSeekChatChoice", "", kNoDuplicateFields);
        read_u32(cr, "index", choice.index, true);
        cr.require("message");
        if (const auto * m = cr.field("message")) {
            FieldReader mr(*m, "DeepSeekMessage", "", kNoDuplicateFields);
            mr.require("role");
            mr.string("role", choice.message.role);
            // Content is optional here, so an answer holding only reasoning still parses; the
            // client decides what blank content means.
            mr.optional_string("content", choice.message.content);
            mr.optional_string("reasoning_content", choice.message.reasoning_content);
            if (!mr.ok()) cr.fail(mr.error());
        }
        cr.optional_string("finish_reason", choice.finish_reason);
        if (!cr.ok()) return cr.error();
        out.choices.push_back(std::move(choice));
        return {};
    });
    auto usage = read_usage(r);
    if (!usage) r.fail(usage.error());
    if (!r.ok()) return std::unexpected(r.error());
    out.usage = *usage;
    return out;
}

}  // namespace quorvel::ai_providers
