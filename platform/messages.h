// Where the core reports what it has to tell the user. The window shows each text in a
// message box; the command line prints "FILE: text" to stderr. The core never formats for a
// device.
#pragma once

#include <string>
#include <vector>

namespace tavrin {

struct UserMessage {
  std::string file;  // the file the message is about; empty when none
  std::string text;  // exactly as the user is to read it (a fixed product text or our own)
};

class MessageSink {
 public:
  virtual ~MessageSink() = default;
  virtual void Message(const UserMessage& message) = 0;
  void Message(const std::string& file, const std::string& text) { Message(UserMessage{file, text}); }
};

// Keeps messages in order; used by the command line's --json and by tests.
class CollectingSink : public MessageSink {
 public:
  using MessageSink::Message;
  void Message(const UserMessage& message) override { m_messages.push_back(message); }
  const std::vector<UserMessage>& Messages() const { return m_messages; }
  std::vector<std::string> Texts() const {
    std::vector<std::string> texts;
    for (const auto& m : m_messages) texts.push_back(m.text);
    return texts;
  }

 private:
  std::vector<UserMessage> m_messages;
};

}  // namespace tavrin
