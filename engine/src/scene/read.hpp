// How the launch document's types are read by the strict JSON reader.
#pragma once

#include "json/read.hpp"
#include "scene/scene.hpp"

namespace json {

// Specializations of json::Read that json::read<T> uses for the scene types; parse.cpp defines
// them.
template <>
struct Read<scene::MediaPath> {
  static Result<scene::MediaPath> read(const Value& value);
};
template <>
struct Read<scene::Rect> {
  static Result<scene::Rect> read(const Value& value);
};
template <>
struct Read<scene::Ipv4> {
  static Result<scene::Ipv4> read(const Value& value);
};
template <>
struct Read<scene::Inputs> {
  static Result<scene::Inputs> read(const Value& value);
};
template <>
struct Read<scene::ModelAsset> {
  static Result<scene::ModelAsset> read(const Value& value);
};
template <>
struct Read<scene::VideoProfile> {
  static Result<scene::VideoProfile> read(const Value& value);
};
// Reads the whole launch object; nested keys go through the specializations above.
template <>
struct Read<scene::Scene> {
  static Result<scene::Scene> read(const Value& value);
};

}  // namespace json
