// Citation markers written into an earlier answer's text at character positions.
#include "tarvik/templating/citations.h"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "tarvik/text/keyed_hash.h"
#include "tarvik/text/utf8.h"

namespace tarvik::templating {

std::string citation_sources_text(const FilterCitation& citation) {
  // Groups in order of first appearance: a fixed order serves as well as any.
  std::vector<std::pair<std::size_t, std::vector<std::size_t>>> groups;
  // Tool call index -> position. The indices come from the caller's conversation, so they
  // are hashed under the process's key rather than taken as their own hash.
  std::unordered_map<std::size_t, std::size_t, text::KeyedHash> group_of;
  for (const Source& source : citation.sources) {
    auto [it, is_new] = group_of.try_emplace(source.tool_call_index, groups.size());
    if (is_new) groups.emplace_back(source.tool_call_index, std::vector<std::size_t>{});
    auto& indices = groups[it->second].second;
    indices.insert(indices.end(), source.tool_result_indices.begin(),
                   source.tool_result_indices.end());
  }
  std::string out;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    if (g > 0) out.push_back(',');
    out.append(std::to_string(groups[g].first)).append(":[");
    for (std::size_t k = 0; k < groups[g].second.size(); ++k) {
      if (k > 0) out.push_back(',');
      out.append(std::to_string(groups[g].second[k]));
    }
    out.push_back(']');
  }
  return out;
}

std::vector<CitationInsertInfo> citation_markers(const std::vector<const FilterCitation*>& citations) {
  std::vector<CitationInsertInfo> out;
  out.reserve(citations.size() * 2);
  for (const FilterCitation* c : citations) {
    out.push_back({{}, c->start_index, false});
    out.push_back({citation_sources_text(*c), c->end_index, true});
  }
  return out;
}

std::string build_text_with_citation(std::string_view text, std::vector<CitationInsertInfo> infos) {
  if (infos.empty()) return std::string(text);
  std::stable_sort(infos.begin(), infos.end(),
                   [](const auto& a, const auto& b) { return a.position < b.position; });
  std::string out;
  out.reserve(text.size() + infos.size() * 8);
  std::size_t cursor = 0;
  std::size_t copied = 0;  // the text before this byte offset is in `out`
  // Characters are counted only up to the last marker; the text is copied in runs between
  // markers. A marker past the text's end is never written.
  std::size_t pos = 0;
  for (std::size_t index = 0; cursor < infos.size(); ++index) {
    if (infos[cursor].position == index) {
      // The marker under the cursor; the others that share its position are passed over.
      out.append(text.substr(copied, pos - copied));
      copied = pos;
      const CitationInsertInfo& info = infos[cursor];
      if (info.is_end) {
        out.append("</co: ").append(info.sources_text).push_back('>');
      } else {
        out.append("<co>");
      }
      while (cursor < infos.size() && infos[cursor].position == index) ++cursor;
    }
    if (pos == text.size()) break;
    pos += text::char_length_at(text, pos);
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace tarvik::templating
