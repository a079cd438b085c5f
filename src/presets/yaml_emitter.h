// A block-YAML writer with one fixed form for preset files (four-space
// indentation, no line folding): which scalars are quoted and how, where
// sequence dashes sit, the order of map keys. Operators diff and hand-edit these files, so the form
// must not drift. Text given to it must be valid UTF-8.
//
// One emitter writes one document and is not thread-safe: give each document
// its own and do not share it between threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace tidemill::presets {

class YamlEmitter {
 public:
  YamlEmitter();
  ~YamlEmitter();

  // A block mapping; its entries are Key calls each followed by one value.
  // `in_sequence` is true when the mapping is an item of a sequence.
  void BeginMapping(bool in_sequence);
  void EndMapping();
  void EmptyMapping();  // "{}"

  // A block sequence; each item is a SequenceItem call followed by one value.
  void BeginSequence();
  void SequenceItem();
  void EndSequence();
  void EmptySequence();  // "[]"

  void Key(std::string_view key);
  // Text in the style the encoder chose for it: plain where it reads back as
  // the same text, else quoted or a literal block.
  void Text(std::string_view value, bool in_sequence);
  // A value written as it is: numbers, flags, null.
  void Plain(std::string_view value, bool in_sequence);

  // The document text; the emitter is spent afterwards.
  std::string Finish();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// The order in which the encoder writes a mapping's keys: runs of digits
// compare as numbers, and letters sort after other characters unless a digit
// came just before.
bool YamlKeyLess(std::string_view a, std::string_view b);

}  // namespace tidemill::presets
