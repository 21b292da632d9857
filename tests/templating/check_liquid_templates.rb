#!/usr/bin/env ruby
# Renders the built-in Liquid templates with the reference engine (Debian's ruby-liquid) over the
# contexts recorded in tests/golden/prompts/cases.json and compares each prompt with its golden
# file. The templates never mix `and` with `or` in one condition, so the reference's
# right-to-left grouping of those operators cannot change a result.
#
# Run: ruby tests/templating/check_liquid_templates.rb
require "json"
require "liquid"

root = File.join(__dir__, "..", "..")
prompts = File.join(root, "tests", "golden", "prompts")
templates = File.join(root, "src", "templating", "templates")
cases = JSON.parse(File.read(File.join(prompts, "cases.json")))
checked = 0
failed = 0

cases.each do |c|
  next unless c["template"].end_with?(".liquid")
  checked += 1
  source = File.read(File.join(templates, c["template"]), encoding: "UTF-8")
  expected = File.binread(File.join(prompts, "#{c['name']}.txt")).force_encoding("UTF-8")
  begin
    template = Liquid::Template.parse(source, error_mode: :strict)
    got = template.render!(c["context"], strict_filters: true)
  rescue Liquid::Error, ArgumentError => e
    failed += 1
    puts "FAIL #{c['name']}: #{e.message}"
    next
  end
  next if got == expected
  failed += 1
  at = (0...[got.size, expected.size].min).find { |i| got[i] != expected[i] } || [got.size, expected.size].min
  puts "FAIL #{c['name']}: first difference at character #{at}: got #{got[at, 60].inspect}, expected #{expected[at, 60].inspect}"
end

puts "#{checked} Liquid cases checked against Liquid #{Liquid::VERSION}, #{failed} failed"
exit(failed.zero? ? 0 : 1)
