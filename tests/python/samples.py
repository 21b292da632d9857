"""Model outputs shared by the Python tests: one per kind of result the filter reports."""

QNR3_CITED = "<|START_RESPONSE|>Hello <co>world</co: 0:[1,2]><|END_RESPONSE|>"

QNR3_TOOL_CALL = (
    '<|START_ACTION|>[\n    {"tool_call_id": "0", "tool_name": "search", '
    '"parameters": {"query": "x", "n": 3}}\n]<|END_ACTION|>'
)

SEARCH_QUERIES = "Search: a|||b"
