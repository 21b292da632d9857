// Tool-call parameter streaming (placeholder until the parameter parser lands).
namespace tarvik::parsing {}  // namespace tarvik::parsing
