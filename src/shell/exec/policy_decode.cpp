/*
 * Decodes the raw JSON text of bind_root's "shell" value into a ShellPolicy through the shared
 * record decoder. kFields ties each member to its reader in wire order, and kShape names the
 * record in refusals. decode_shell_policy keeps only the refusal's message and drops its position.
 */
#include "shell/exec/policy_decode.h"

#include "common/json_reader.h"

namespace zenlow {
namespace {

JsonResult<std::uint16_t> read_port(JsonReader& reader) {
    // The reader enforces the 65535 bound, so the narrowing cast below never loses bits; "u16"
    // names the expected type in a refusal.
    auto value = reader.read_unsigned(65535, "u16");
    if (!value) return unexpected(std::move(value).error());
    return static_cast<std::uint16_t>(*value);
}

// protected_paths is optional on the wire but a plain list in the policy.
JsonResult<void> read_protected_paths(JsonReader& reader, void* record) {
    auto paths = read_json_text_list(reader);
    if (!paths) return unexpected(std::move(paths).error());
    static_cast<ShellPolicy*>(record)->protected_paths = std::move(*paths);
    return {};
}

constexpr JsonRecordShape kShape{"struct ShellPolicy", "struct ShellPolicy with 7 elements"};

// Entry order is the element order of the array form.
constexpr JsonField kFields[] = {
    json_field<&ShellPolicy::scratch_parent, read_json_text>("scratch_parent"),
    json_field<&ShellPolicy::allow_network, read_json_bool>("allow_network"),
    json_field<&ShellPolicy::egress_proxy_port, read_port>("egress_proxy_port"),
    json_field<&ShellPolicy::shell, read_json_text>("shell"),
    json_field<&ShellPolicy::lang, read_json_text>("lang"),
    json_field<&ShellPolicy::memory_max_bytes, read_json_u64>("memory_max_bytes"),
    JsonField{"protected_paths", true, read_protected_paths},
};

}  // namespace

MessageResult<ShellPolicy> decode_shell_policy(std::string_view raw) {
    auto policy = decode_json_record<ShellPolicy>(raw, kShape, kFields);
    if (!policy) return unexpected(std::move(policy.error().message));
    return std::move(*policy);
}

}  // namespace zenlow
