#!/usr/bin/env ruby
# Generates random templates over the Liquid subset this engine supports, renders each with the
# reference engine (Debian's ruby-liquid) and with this engine (through the liquid_render_json
# program), and reports every case where the two do not agree: a different output, or an
# error on one side only (both failing counts as agreement).
#
# The generator keeps away from what tests/cpp/liquid/render_cases.json names as differences:
# it prints no objects and hands no arrays or objects to string filters or to `contains` on a
# text, reads no missing variable, key or index in a comparison, never mixes `and` with `or`
# in one condition, asks no number for its size, and writes no backslash into a replacement.
# So every disagreement it finds is one the table does not explain.
#
# Run: ruby tests/liquid/compare_random.rb build/default/tests/cpp/liquid/liquid_render_json \
#        [--count N] [--seed S] [--show K]
# Exit status 1 when any case disagrees.
require "json"
require "liquid"
require "open3"
require "optparse"

options = { count: 2000, seed: 1, show: 10 }
OptionParser.new do |o|
  o.banner = "usage: compare_random.rb RENDER_PROGRAM [options]"
  o.on("--count N", Integer, "templates to generate (default 2000)") { |v| options[:count] = v }
  o.on("--seed S", Integer, "random seed (default 1)") { |v| options[:seed] = v }
  o.on("--show K", Integer, "disagreements to print (default 10)") { |v| options[:show] = v }
end.parse!
program = ARGV.fetch(0) { abort "usage: compare_random.rb RENDER_PROGRAM [--count N] [--seed S] [--show K]" }

# The values a context variable may take. Object keys avoid `first` and `last`, which the
# reference reads as array properties.
SCALARS = [
  "", " ", "  \n\t", "Hello World", "user", "USER", "chatbot", "a", "B", "h\u00e9llo", "\u00c9COLE",
  "stra\u00dfe", "\u039f\u0394\u039f\u03a3", "1", "2.5", "a,b", "a b a",
  0, 1, 2, -1, 12, 1212, 9_007_199_254_740_993, 0.5, 2.5, -1.25, 1.0, 100.0, 1e16, 1e-5,
  true, false, nil
].freeze
ARRAYS = [[], [1, 2, 3], %w[a b], ["", nil, true], [1, "1", 1.0], [[1, 2], [3]], ["user", "USER"]].freeze
OBJECTS = [
  {}, { "a" => 1, "b" => "x" }, { "k" => [1, 2], "size" => "own" }, { "role" => "User", "content" => "hi" },
  { "a" => { "b" => [1, "two"] } }
].freeze
OBJECT_ARRAYS = [
  [{ "role" => "user", "content" => "hi" }, { "role" => "chatbot", "content" => "" }], [{}]
].freeze
NAMES = %w[a b c s t u v w x y].freeze
WORDS = ["Hi", " ", "\n", "  ", "\t", "x", "a b", "}", "%}", "-", "\u00e9", "END", ",", "\n\n  ", "\r\n",
         "\v\f", "\0", "\u00a0"].freeze

# Whether printing a value gives the same text in both engines (objects print differently).
def printable?(value)
  case value
  when Hash then false
  when Array then value.all? { |v| printable?(v) }
  else true
  end
end

def scalar_text?(value)
  !value.is_a?(Array) && !value.is_a?(Hash)
end

class Generator
  def initialize(rng)
    @rng = rng
  end

  def pick(list)
    list[@rng.rand(list.size)]
  end

  def chance(p)
    @rng.rand < p
  end

  def context
    NAMES.each_with_object({}) do |name, ctx|
      ctx[name] = case @rng.rand(10)
                  when 0..5 then pick(SCALARS)
                  when 6, 7 then pick(ARRAYS)
                  when 8 then pick(OBJECTS)
                  else pick(OBJECT_ARRAYS)
                  end
    end
  end

  # One template for `ctx`. @names maps a variable to [value, definite]: the value a read finds,
  # and whether it is certainly there (an assignment inside a block may not have run); @loops
  # holds the open loops' variables with the items they run over.
  def template(ctx)
    @ctx = ctx
    @loops = []
    @names = ctx.transform_values { |v| [v, true] }
    @fresh = 0
    body(0, 1 + @rng.rand(4))
  end

  def body(depth, count)
    (0...count).map { node(depth) }.join
  end

  def node(depth)
    case @rng.rand(depth >= 2 ? 4 : 12)
    when 0 then pick(WORDS)
    when 1, 2 then output
    when 3 then assign(depth)
    when 4, 5, 6 then if_tag(depth)
    when 7, 8 then for_tag(depth)
    when 9 then capture(depth)
    when 10 then raw
    else comment
    end
  end

  def open_tag(markup)
    "{%#{dash} #{markup} #{dash}%}"
  end

  def dash
    chance(0.2) ? "-" : ""
  end

  def output
    return "{{#{dash} #{dash}}}" if chance(0.03)
    "{{#{dash} #{filtered} #{dash}}}"
  end

  # An expression with filters, whose value prints alike in both engines. String filters only
  # get scalars: the reference hands them the inspect form of an array.
  def filtered
    source, _, scalar = operand(missing_ok: true, printable: true)
    @rng.rand(3).times do
      if !scalar || chance(0.25)
        arg_source, _, arg_scalar = operand(missing_ok: true, printable: true)
        source += chance(0.2) ? " | default" : " | default: #{arg_source}"
        scalar &&= arg_scalar
        next
      end
      case @rng.rand(3)
      when 0 then source += " | downcase"
      when 1 then source += " | upcase"
      else
        source += " | replace: #{scalar_literal}"
        source += ", #{scalar_literal}" if chance(0.7)
      end
    end
    source
  end

  def scalar_literal
    return pick(%w[empty blank]) if chance(0.06)
    case @rng.rand(5)
    when 0 then "'#{pick(%w[a b user USER x 1 e])}'"
    when 1 then "\"#{pick(['', ' ', 'World', 'chatbot', '<|U|>'])}\""
    when 2 then pick(%w[1 2 -1 0 12])
    when 3 then pick(%w[2.5 1.0 -0.5])
    else pick(%w[true false nil])
    end
  end

  def literal_operand
    source = scalar_literal
    value = case source
            when /\A['"]/ then source[1..-2]
            when /\A-?\d+\z/ then source.to_i
            when /\A-?\d+\.\d+\z/ then source.to_f
            when "true" then true
            when "false" then false
            end
    [source, value, true, true]
  end

  # Returns [source, value, scalar, definite]: the source of a value, the value it reads (one of
  # them, for a loop variable or a variable assigned inside a block), whether every value it may
  # read is a scalar, and whether the value is certainly the one given.
  def operand(missing_ok:, printable:)
    roll = @rng.rand(10)
    return literal_operand if roll < 3
    if roll < 5 && !@loops.empty?
      case @rng.rand(3)
      when 0 then return ["forloop.index0", 0, true, true]
      when 1 then return ["forloop.#{pick(%w[first last])}", true, true, true]
      else
        name, items = pick(@loops)
        # A round of a loop over an object is a pair of key and value.
        pairs = items.all? { |i| i.is_a?(Array) && i.size == 2 && i[0].is_a?(String) }
        if pairs && !@ctx.key?(name) && chance(0.5)
          return chance(0.5) ? ["#{name}[0]", items.first[0], true, false] : ["#{name}.size", 2, true, false]
        end
        scalar = items.all? { |i| scalar_text?(i) }
        return [name, items.first, scalar, false] if !printable || printable?(items)
      end
    end
    candidates = @names.select do |_, (v, definite)|
      (definite || missing_ok) && (!printable || printable?(v))
    end
    candidates = candidates.reject { |name, _| @loops.any? { |l| l[0] == name } }
    return literal_operand if candidates.empty?
    name, (value, definite) = pick(candidates.to_a)
    source = chance(0.1) ? "['#{name}']" : name.dup
    @rng.rand(3).times do
      case value
      when Hash
        key = value.empty? || chance(0.2) ? "size" : pick(value.keys)
        break if printable && value.key?(key) && !printable?(value[key])
        source << (chance(0.5) || key == "size" ? ".#{key}" : "['#{key}']")
        value = value.key?(key) ? value[key] : value.size
      when Array
        if value.empty? || chance(0.3)
          source << ".size"
          value = value.size
        else
          index = @rng.rand(value.size)
          break if printable && !printable?(value[index])
          source << "[#{chance(0.3) ? index - value.size : index}]"
          value = value[index]
        end
      when String
        source << ".size"
        value = value.size
      else
        break
      end
    end
    if missing_ok && chance(0.1)
      source << pick([".nope", "[7]", "['zz']", "[1.0]"])
      value = nil
    end
    [source, value, scalar_text?(value), definite]
  end

  # An operand of a comparison, as operand returns it: never a missing read.
  def comparison_operand
    return [pick(%w[empty blank]), nil, true] if chance(0.08)
    operand(missing_ok: false, printable: false)
  end

  # Ordering a number against a text fails in both engines, so it is asked for only now and then.
  def comparison_op(left, right)
    ordered = (left.is_a?(Numeric) && right.is_a?(Numeric)) || (left.is_a?(String) && right.is_a?(String))
    return pick(%w[== != < <= > >= contains]) if ordered || chance(0.2)
    pick(%w[== != contains])
  end

  def condition
    joiner = pick(%w[and or])
    (0..@rng.rand(3)).map do
      left, left_value = comparison_operand
      next left if chance(0.3)
      right, right_value, right_scalar = comparison_operand
      op = comparison_op(left_value, right_value)
      # A text asked whether it contains an array or object: the reference looks for the
      # inspect form of the right side.
      right = scalar_literal if op == "contains" && !right_scalar
      "#{left} #{op} #{right}"
    end.join(" #{joiner} ")
  end

  def if_tag(depth)
    kind = pick(%w[if if unless])
    s = open_tag("#{kind} #{condition}") + body(depth + 1, 1 + @rng.rand(3))
    @rng.rand(3).times { s += open_tag("elsif #{condition}") + body(depth + 1, 1 + @rng.rand(2)) }
    s += open_tag("else") + body(depth + 1, 1 + @rng.rand(2)) if chance(0.4)
    s + open_tag("end#{kind}")
  end

  def for_tag(depth)
    name, value, = operand(missing_ok: true, printable: false)
    items = case value
            when Array then value
            when Hash then value.map { |k, v| [k, v] }
            when String then value.empty? ? [] : [value]
            else []
            end
    variable = chance(0.2) ? pick(NAMES) : "i#{@fresh += 1}"
    variable = pick(%w[empty blank]) if chance(0.03)
    @loops.push([variable, items.empty? ? [nil] : items])
    s = open_tag("for #{variable} in #{name}") + body(depth + 1, 1 + @rng.rand(3)) + open_tag("endfor")
    @loops.pop
    s
  end

  def target_name(depth)
    return pick(%w[empty blank]) if chance(0.03)
    return pick(NAMES) if depth.zero? && chance(0.3) && @loops.empty?
    "v#{@fresh += 1}"
  end

  def assign(depth)
    name = target_name(depth)
    source, value, scalar, definite = operand(missing_ok: true, printable: true)
    if scalar && chance(0.5)
      filter = pick([" | upcase", " | downcase", " | default: 'd'", " | replace: 'a', 'b'"])
      source += filter
      value = if !filter.include?("default") then ""
              elsif [nil, false, ""].include?(value) then "d"
              else value
              end
    end
    record(name, value, depth.zero? && definite)
    "{%#{dash} assign #{name} = #{source} #{dash}%}"
  end

  def capture(depth)
    name = target_name(depth)
    s = open_tag("capture #{name}") + body(depth + 1, 1 + @rng.rand(3)) + open_tag("endcapture")
    record(name, "", depth.zero?)
    s
  end

  # Inside a block only fresh names are set, which then may or may not exist; `empty` and
  # `blank` are never read as variables.
  def record(name, value, definite)
    @names[name] = [value, definite] unless %w[empty blank].include?(name)
  end

  def raw
    pieces = ["{{ x }}", "{% if %}", " text ", "\n", "{{- y -}}", "%}", "}}"]
    inner = (0..@rng.rand(3)).map { pick(pieces) }.join
    # "{%- endraw" does not end the block, which then runs on to a later one or never ends.
    open_tag("raw") + inner + "{%#{chance(0.02) ? '-' : ''} endraw #{dash}%}"
  end

  def comment
    "{%#{dash} comment #{dash}%}#{pick([' note ', '', "\n x \n"])}{%#{dash} endcomment #{dash}%}"
  end
end

rng = Random.new(options[:seed])
gen = Generator.new(rng)
cases = Array.new(options[:count]) do
  ctx = gen.context
  { "template" => gen.template(ctx), "context" => ctx }
end

ours_text, status = Open3.capture2(program, stdin_data: JSON.generate(cases))
abort "#{program} failed (#{status})" unless status.success?
ours = JSON.parse(ours_text)

counts = Hash.new(0)
shown = 0
cases.zip(ours).each do |c, mine|
  begin
    template = Liquid::Template.parse(c["template"], error_mode: :strict)
    reference = { "output" => template.render!(c["context"], strict_filters: true) }
  rescue Liquid::Error, ArgumentError => e
    reference = { "error" => e.message }
  end
  kind = if mine.key?("error") && reference.key?("error") then :both_fail
         elsif mine.key?("error") then :only_ours_fail
         elsif reference.key?("error") then :only_reference_fails
         elsif mine["output"] == reference["output"] then :same
         else :different_output
         end
  counts[kind] += 1
  next if %i[same both_fail].include?(kind) || shown >= options[:show]
  shown += 1
  puts "#{kind}: #{c['template'].inspect}"
  puts "  context:   #{JSON.generate(c['context'])}"
  puts "  ours:      #{mine.inspect}"
  puts "  reference: #{reference.inspect}"
end

disagreements = counts[:different_output] + counts[:only_ours_fail] + counts[:only_reference_fails]
puts "#{cases.size} templates (seed #{options[:seed]}): #{counts[:same]} same output, " \
     "#{counts[:both_fail]} both fail, #{counts[:different_output]} different output, " \
     "#{counts[:only_ours_fail]} fail only here, #{counts[:only_reference_fails]} fail only in the reference"
exit(disagreements.zero? ? 0 : 1)
