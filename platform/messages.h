// Where the core reports what it has to tell the user. The window shows each text in a
// message box; the command line prints "FILE: text" to stderr. The core never formats for a
// device.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace tavrin {

struct UserMessage {
  UserMessage() = default;
  // A constructor, not brace-filled members, so that a message without a reason needs only
  // two arguments.
  UserMessage(std::string about, std::string says, std::string why = {})
      : file(std::move(about)), text(std::move(says)), reason(std::move(why)) {}

  std::string file;  // the file the message is about; empty when none
  std::string text;  // exactly as the user is to read it (a fixed product text or our own)
  // Why, when the text alone does not say: the system's reason ("No such file or
  // directory") or our own. The window shows it as the box's detail line.
  std::string reason;
};

class MessageSink {
 public:
  virtual ~MessageSink() = default;
  virtual void Message(const UserMessage& message) = 0;
  void Message(const std::string& file, const std::string& text, const std::string& reason = {}) {
    Message(UserMessage{file, text, reason});
  }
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
