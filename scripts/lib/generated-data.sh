# shellcheck shell=bash
# Generated file contents for the demonstration network and the whole-system,
# scale and loss benchmarks.

# Writes `bytes` bytes of text-like data to standard output: words of a fixed
# vocabulary drawn with a skewed distribution, with punctuation, numbers and
# line breaks, the same recipe as the stage benchmark's text chunk. zstd
# level 3 keeps about a third of it. The same seed gives the same bytes.
gen_text() {
  perl -e '
    use strict; use warnings;
    my ($bytes, $seed) = @ARGV;
    srand($seed);
    my @vocab;
    for (1 .. 4096) {
      my $len = 1 + int(rand(11));
      push @vocab, join("", map { chr(97 + int(rand(26))) } 1 .. $len);
    }
    my $n = @vocab;
    binmode STDOUT;
    my $written = 0;
    while ($written < $bytes) {
      my $block = "";
      while (length($block) < 65536) {
        my $x = rand();
        my $w = $vocab[int($x * $x * $x * $n)];
        my $r = int(rand(100));
        if ($r < 6) { $block .= "$w, " }
        elsif ($r < 10) { $block .= "$w.\n" }
        elsif ($r < 12) { $block .= "$w " . int(rand(100000)) . " " }
        else { $block .= "$w " }
      }
      $block = substr($block, 0, $bytes - $written) if $written + length($block) > $bytes;
      print $block;
      $written += length($block);
    }' "$1" "${2:-1}"
}

# Writes `bytes` random bytes to standard output.
gen_random() {
  head -c "$1" /dev/urandom
}

# Writes files number `from` to `to - 1` under `dir`, in folders of 1,000
# (d000/f000000.txt, ...): 1-8 KiB of text each, cut from one pool at a place
# drawn per file, under a first line naming the file, so no two are alike.
gen_small_files() {
  perl -e '
    use strict; use warnings;
    my ($dir, $from, $to) = @ARGV;
    srand(47);
    my @vocab = map { my $l = 1 + int(rand(10)); join("", map { chr(97 + int(rand(26))) } 1 .. $l) } 1 .. 2048;
    my $pool = "";
    while (length($pool) < 1 << 20) {
      my $x = rand();
      $pool .= $vocab[int($x * $x * @vocab)] . (rand() < 0.1 ? ".\n" : " ");
    }
    my $last = "";
    for my $i ($from .. $to - 1) {
      my $sub = sprintf("%s/d%03d", $dir, int($i / 1000));
      if ($sub ne $last) { mkdir $sub; $last = $sub; }
      srand($i);
      my $size = 1024 + int(rand(7168));
      my $head = "file $i\n";
      open(my $f, ">", sprintf("%s/f%06d.txt", $sub, $i)) or die "$sub: $!";
      print $f $head, substr($pool, int(rand(length($pool) - 8192)), $size - length($head));
      close($f) or die "$sub: $!";
    }' "$1" "$2" "$3"
}
