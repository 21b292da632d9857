// A C++ host that renders through the C++ door (render_qnr3 / render_qnr4 on options it lends)
// under an address-space limit, for memory_limit_sweep.py. Arguments: qnr3|qnr4, liquid|jinja,
// the workload and the headroom in MB; once the options are built, the limit is set that far
// above the address space in use. Workloads: "fields" (additional_template_fields of 200,000
// objects) and "deep" (3,000 documents nested 200 levels deep). The options are freed while
// the limit still holds. Prints "prompt", "oom" (std::bad_alloc reached the host) or
// "error: <text>" and exits 0; anything else (a signal, another exit code) is a fault.
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <utility>

#include <tarvik/render.h>

namespace {

using tarvik::json::Value;
using namespace tarvik::templating;

constexpr std::size_t FIELDS = 200000;
constexpr std::size_t DEEP_DOCUMENTS = 3000;
constexpr std::size_t DEPTH = 200;

// The process's address space in bytes (VmSize), or 0 when it cannot be read.
std::size_t address_space() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  char line[256];
  std::size_t kb = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, "VmSize:", 7) == 0) kb = std::strtoull(line + 7, nullptr, 10);
  }
  std::fclose(f);
  return kb * 1024;
}

template <typename Options>
void fill(Options& o, const std::string& workload, bool jinja) {
  Message hi;
  hi.role = Role::User;
  hi.content.push_back({ContentType::Text, "Hi", {}, {}, {}, {}});
  o.messages.push_back(std::move(hi));
  o.use_jinja = jinja;
  if (workload == "fields") {
    for (std::size_t i = 0; i < FIELDS; ++i) {
      Value field = Value::object();
      field["index"] = i;
      field["name"] = "field number " + std::to_string(i);
      o.additional_template_fields["field_" + std::to_string(i)] = std::move(field);
    }
  } else if (workload == "deep") {
    for (std::size_t n = 0; n < DEEP_DOCUMENTS; ++n) {
      Value document = Value::object();
      document["text"] = "the bottom of document " + std::to_string(n);
      for (std::size_t level = 1; level < DEPTH; ++level) {
        Value outer = Value::object();
        outer["level"] = DEPTH - level;
        outer["inner"] = std::move(document);
        document = std::move(outer);
      }
      o.documents.push_back(std::move(document));
    }
  }
}

template <typename Options, typename Render>
const char* run(const std::string& workload, bool jinja, unsigned long long headroom_mb, Render render) {
  Options options;
  fill(options, workload, jinja);
  rlimit limit{};
  limit.rlim_cur = limit.rlim_max = address_space() + headroom_mb * 1024 * 1024;
  if (setrlimit(RLIMIT_AS, &limit) != 0) std::exit(2);
  try {
    auto prompt = render(options);
    if (!prompt) {
      static std::string error;
      error = "error: " + prompt.error().to_string();
      return error.c_str();
    }
    return "prompt";
  } catch (const std::bad_alloc&) {
    return "oom";
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s qnr3|qnr4 liquid|jinja fields|deep HEADROOM_MB\n", argv[0]);
    return 2;
  }
  const bool jinja = std::strcmp(argv[2], "jinja") == 0;
  const unsigned long long headroom = std::strtoull(argv[4], nullptr, 10);
  const char* outcome =
      std::strcmp(argv[1], "qnr4") == 0
          ? run<RenderQnr4Options>(argv[3], jinja, headroom, [](const RenderQnr4Options& o) { return render_qnr4(o); })
          : run<RenderQnr3Options>(argv[3], jinja, headroom, [](const RenderQnr3Options& o) { return render_qnr3(o); });
  std::puts(outcome);
  return 0;
}
