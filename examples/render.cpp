// Renders one conversation, a question that a tool answered, as the qnr4 prompt of the
// built-in Liquid template and of the built-in Jinja template "qnr4-v2", and prints both.
#include <cstdio>
#include <string>
#include <utility>

#include <tarvik/render.h>

namespace {

using namespace tarvik::templating;

Content text(std::string t) {
  Content c;
  c.type = ContentType::Text;
  c.text = std::move(t);
  return c;
}

bool print_prompt(const char* title, const RenderQnr4Options& options) {
  auto prompt = render_qnr4(options);
  if (!prompt) {
    std::fprintf(stderr, "%s: %s\n", title, prompt.error().to_string().c_str());
    return false;
  }
  std::printf("== %s ==\n%s\n", title, prompt->c_str());
  return true;
}

}  // namespace

int main() {
  RenderQnr4Options options;
  options.available_tools.push_back(
      {"web_search", "Searches the web and returns the best results.",
       tarvik::json::Value::object()});

  Message question;
  question.role = Role::User;
  question.content.push_back(text("How hot is boiling water on Everest?"));

  Message call;
  call.role = Role::Chatbot;
  call.tool_calls.push_back({"0", "web_search", R"({"query": "boiling point of water on Everest"})"});

  Message result;
  result.role = Role::Tool;
  result.tool_call_id = "0";
  result.content.push_back(text("Water boils at about 70 degrees Celsius on the summit."));

  options.messages = {question, call, result};
  if (!print_prompt("built-in Liquid template", options)) return 1;

  options.use_jinja = true;
  options.template_id = "qnr4-v2";
  if (!print_prompt("built-in Jinja template qnr4-v2", options)) return 1;
  return 0;
}
