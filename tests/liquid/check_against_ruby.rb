#!/usr/bin/env ruby
# Renders the Liquid test table with the reference engine (Debian's ruby-liquid) and reports
# every case where the reference does not do what the table records for it.
#
# A case expects its "output" or "error"; a case with a "reference" entry records what the
# reference does instead, and why ("difference"). Run: ruby tests/liquid/check_against_ruby.rb
require "json"
require "liquid"

table = ARGV[0] || File.join(__dir__, "..", "cpp", "liquid", "render_cases.json")
cases = JSON.parse(File.read(table))
failed = 0

cases.each do |c|
  expected = c.fetch("reference", c)
  want_error = expected.key?("error") && expected["error"] != false
  begin
    template = Liquid::Template.parse(c["template"], error_mode: :strict, line_numbers: true)
    got = template.render!(c.fetch("context", {}), strict_filters: true)
    if want_error
      failed += 1
      puts "FAIL #{c['name']}: expected an error, got #{got.inspect}"
    elsif got != expected["output"]
      failed += 1
      puts "FAIL #{c['name']}: expected #{expected['output'].inspect}, got #{got.inspect}"
    end
  rescue Liquid::Error, ArgumentError => e
    unless want_error
      failed += 1
      puts "FAIL #{c['name']}: expected #{expected['output'].inspect}, got error #{e.message}"
    end
  end
end

differences = cases.count { |c| c.key?("reference") && c["reference"].key?("difference") }
puts "#{cases.size - failed} passed, #{failed} failed (#{differences} named differences)"
exit(failed.zero? ? 0 : 1)
