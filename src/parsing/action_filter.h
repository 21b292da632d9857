// State of the tool-call parser, held by every FilterImpl.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tarvik::parsing {

enum class ActionState : std::uint8_t {
  BeforeTool = 0,
  ToolCallId = 1,
  BeforeToolName = 2,
  ToolName = 3,
  BeforeParameters = 4,
  ParamName = 5,
  ParamValue = 6,
  AfterTool = 7,
  ParamNameSeparator = 8,
  BeforeParamName = 9,
  RawParameters = 10,
};

enum class ParamValueKind : std::uint8_t {
  Beginning = 0,
  Complex = 1,
  Basic = 2,
  End = 3,
};

struct FilterAction {
  std::string param_name;
  std::string value_buffer;
  std::size_t tool_index = 0;
  bool value_start = false;
  ParamValueKind value_kind = ParamValueKind::Beginning;
  ActionState state = ActionState::BeforeTool;
};

}  // namespace tarvik::parsing
