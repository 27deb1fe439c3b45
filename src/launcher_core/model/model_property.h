// The bindable properties of LauncherViewModel, as the model names them when one changes: one
// enum and one table of names, so that the model, the window adapters and the tests name a
// property through the compiler rather than by a text of their own. Constant tables: safe from
// any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace zm::core {

enum class ModelProperty : std::uint8_t {
  Installed,
  VersionText,
  Phase,
  Tone,
  IsOk,
  IsWarn,
  IsBad,
  Status,
  Detail,
  Busy,
  CanPlay,
  CanRepair,
  CanOpenSettings,
  ShowProgress,
  Overall,
  Percent,
  FileName,
  FileProgress,
  BytesText,
  EtaText,
  Prompt,
  HasPrompt,
  NewsTitle,
  NewsText,
  ShowSettings,
  InstallFolder,
  SettingsError,
};

struct ModelPropertyName {
  ModelProperty property;
  // The model's accessor of the property.
  std::string_view name;
};

// In the enum's order, every property once (checked below).
inline constexpr std::array kModelProperties = {
    ModelPropertyName{ModelProperty::Installed, "Installed"},
    ModelPropertyName{ModelProperty::VersionText, "VersionText"},
    ModelPropertyName{ModelProperty::Phase, "Phase"},
    ModelPropertyName{ModelProperty::Tone, "Tone"},
    ModelPropertyName{ModelProperty::IsOk, "IsOk"},
    ModelPropertyName{ModelProperty::IsWarn, "IsWarn"},
    ModelPropertyName{ModelProperty::IsBad, "IsBad"},
    ModelPropertyName{ModelProperty::Status, "Status"},
    ModelPropertyName{ModelProperty::Detail, "Detail"},
    ModelPropertyName{ModelProperty::Busy, "Busy"},
    ModelPropertyName{ModelProperty::CanPlay, "CanPlay"},
    ModelPropertyName{ModelProperty::CanRepair, "CanRepair"},
    ModelPropertyName{ModelProperty::CanOpenSettings, "CanOpenSettings"},
    ModelPropertyName{ModelProperty::ShowProgress, "ShowProgress"},
    ModelPropertyName{ModelProperty::Overall, "Overall"},
    ModelPropertyName{ModelProperty::Percent, "Percent"},
    ModelPropertyName{ModelProperty::FileName, "FileName"},
    ModelPropertyName{ModelProperty::FileProgress, "FileProgress"},
    ModelPropertyName{ModelProperty::BytesText, "BytesText"},
    ModelPropertyName{ModelProperty::EtaText, "EtaText"},
    ModelPropertyName{ModelProperty::Prompt, "Prompt"},
    ModelPropertyName{ModelProperty::HasPrompt, "HasPrompt"},
    ModelPropertyName{ModelProperty::NewsTitle, "NewsTitle"},
    ModelPropertyName{ModelProperty::NewsText, "NewsText"},
    ModelPropertyName{ModelProperty::ShowSettings, "ShowSettings"},
    ModelPropertyName{ModelProperty::InstallFolder, "InstallFolder"},
    ModelPropertyName{ModelProperty::SettingsError, "SettingsError"},
};

namespace model_property_detail {
constexpr bool InEnumOrder() {
  for (std::size_t i = 0; i < kModelProperties.size(); ++i)
    if (static_cast<std::size_t>(kModelProperties[i].property) != i) return false;
  return static_cast<std::size_t>(ModelProperty::SettingsError) + 1 == kModelProperties.size();
}
static_assert(InEnumOrder(), "kModelProperties lists every ModelProperty once, in the enum's order");
}  // namespace model_property_detail

constexpr std::string_view NameOf(ModelProperty property) {
  return kModelProperties[static_cast<std::size_t>(property)].name;
}

// The property of that name; none for a name the model does not have.
constexpr std::optional<ModelProperty> ModelPropertyNamed(std::string_view name) {
  for (const ModelPropertyName& entry : kModelProperties)
    if (entry.name == name) return entry.property;
  return std::nullopt;
}

}  // namespace zm::core
