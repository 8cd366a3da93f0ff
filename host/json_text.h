// The outbound JSON text: no whitespace, object members in ascending byte
// order of their keys, UTF-8 copied unchanged, one final line feed.
#pragma once

#include "platform/std_streams.h"

#include <json/value.h>

#include <string>
#include <string_view>
#include <vector>

std::string jsonFastText(const Json::Value& value);

// Text being built for one frame. Short pieces are copied into one buffer;
// a long run of string bytes that needs no escape may be left where it lies
// and only referred to, so that a photo-sized string is never copied again.
// The pieces are then written together (platform::writeStream).
class FrameText {
 public:
  static constexpr size_t kReferAt = 64 * 1024;  // runs this long are referred to

  explicit FrameText(bool mayRefer = true) : mayRefer_(mayRefer) {}

  std::string& copied() { return copied_; }
  void append(std::string_view bytes) { copied_.append(bytes.data(), bytes.size()); }
  void push_back(char c) { copied_.push_back(c); }

  // Bytes that stay where they are until the text has been written.
  void appendRun(std::string_view bytes);

  size_t size() const { return copied_.size() + referred_; }
  bool refers() const { return !references_.empty(); }

  // The text in order: valid while this and what it refers to live.
  std::vector<platform::ConstBuffer> pieces() const;

 private:
  struct Reference {
    size_t at;  // where in copied_ the run goes
    std::string_view bytes;
  };
  bool mayRefer_;
  std::string copied_;
  std::vector<Reference> references_;
  size_t referred_ = 0;
};

// The text of value appended, without the final line feed.
void appendJsonText(FrameText& out, const Json::Value& value);

// A string as the text quotes and escapes it, appended.
void appendJsonString(FrameText& out, std::string_view text);
