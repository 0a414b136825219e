// Collects every diagnostic line the stores print while it lives, so tests can check them and
// keep expected complaints off the test log.
#pragma once

#include <cstdio>
#include <string>

#include "base/Diag.h"

class DiagCapture {
 public:
  DiagCapture() { Diag_setSink_context_(&DiagCapture::sink, this); }
  ~DiagCapture() { Diag_setSink_context_(nullptr, nullptr); }
  DiagCapture(const DiagCapture&) = delete;
  DiagCapture& operator=(const DiagCapture&) = delete;
  const std::string& text() const { return text_; }
  bool contains(const std::string& s) const { return text_.find(s) != std::string::npos; }
  void clear() { text_.clear(); }

 private:
  static void sink(const char* text, void* context) {
    static_cast<DiagCapture*>(context)->text_ += text;
  }
  std::string text_;
};

// A diagnostics sink for death tests, which look at standard error.
inline void DiagCapture_toStderr(const char* text, void*) { fputs(text, stderr); }
