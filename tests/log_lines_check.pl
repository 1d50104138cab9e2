#!/usr/bin/perl
# Holds every driver log line a document quotes against the driver's own
# format strings: a line the driver no longer logs, or logs in other words,
# fails. A driver line is one that begins as the driver's do: "VPIKTX> ",
# "VPIKTX: ", "VPITKX> " (a line the original spelled so) or an event's
# "VPIKTXnn ss:"; what vpihost and p200sim print of their own never begins
# so. Quoted means in "double quotes" or `backticks` (running over a line
# end too), or a line of a fenced block. In the document "..." stands for
# any text; in the driver a conversion (%s, %02x, ...) does. A line matches
# when some text fits both, so the document's placeholders (ss, nn, NAME)
# stand where the format converts.
# Usage: perl tests/log_lines_check.pl SOURCE_DIR FILE.md...
use strict;
use warnings;
no warnings 'recursion';

my ($source, @docs) = @ARGV;
die "usage: $0 SOURCE_DIR FILE.md...\n" unless defined $source && @docs;

# The driver's string literals that hold a log line's beginning, adjacent
# literals joined as the compiler joins them.
sub formats {
  my @out;
  open my $list, '-|', 'find', "$source/driver/", '-name', '*.cpp', '-o', '-name', '*.h' or die;
  chomp(my @files = <$list>);
  close $list;
  for my $file (sort @files) {
    open my $fh, '<', $file or die "$file: $!";
    my $text = do { local $/; <$fh> };
    close $fh;
    $text =~ s{//[^\n]*}{}g;
    while ($text =~ /((?:"(?:[^"\\\n]|\\.)*"\s*)+)/g) {
      my ($literals, $joined) = ($1, '');
      $joined .= $1 while $literals =~ /"((?:[^"\\\n]|\\.)*)"/g;
      next unless $joined =~ /VPI(?:KTX|TKX)/;
      $joined =~ s/\\n/\n/g;
      $joined =~ s/\\(.)/$1/g;
      push @out, $joined;
    }
  }
  return @out;
}

# A pattern: its characters, undef where any text may stand.
sub pattern_of_format {
  my ($f) = @_;
  my @p;
  while (length $f) {
    if ($f =~ s/^%%//) {
      push @p, '%';
    } elsif ($f =~ s/^%[-+ #0]*(?:\d+|\*)?(?:\.(?:\d+|\*))?(?:hh|h|ll|l|z|j|t|L)?[diouxXcsfgeEp]//) {
      push @p, undef unless @p && !defined $p[-1];
    } else {
      push @p, substr($f, 0, 1, '');
    }
  }
  return \@p;
}

sub pattern_of_doc {
  my ($d) = @_;
  my @p;
  while (length $d) {
    if ($d =~ s/^\.\.\.//) {
      push @p, undef unless @p && !defined $p[-1];
    } else {
      push @p, substr($d, 0, 1, '');
    }
  }
  return \@p;
}

# Whether some text fits both patterns.
sub meet {
  my ($a, $b) = @_;
  my %memo;
  my $step;
  $step = sub {
    my ($i, $j) = @_;
    my $key = "$i,$j";
    return $memo{$key} if exists $memo{$key};
    my $r;
    if ($i == @$a && $j == @$b) {
      $r = 1;
    } elsif ($i < @$a && !defined $a->[$i]) {
      $r = $step->($i + 1, $j) || ($j < @$b && $step->($i, $j + 1));
    } elsif ($j < @$b && !defined $b->[$j]) {
      $r = $step->($i, $j + 1) || ($i < @$a && $step->($i + 1, $j));
    } else {
      $r = $i < @$a && $j < @$b && $a->[$i] eq $b->[$j] && $step->($i + 1, $j + 1);
    }
    return $memo{$key} = $r ? 1 : 0;
  };
  return $step->(0, 0);
}

my $lead = qr/VPI(?:KTX> |KTX: |TKX> |KTXnn ss:)/;
my @patterns = map { pattern_of_format($_) } formats();
my ($quoted, $failures) = (0, 0);

sub check {
  my ($where, $line) = @_;
  return if $line =~ /^$lead(?:\.\.\.)?$/;  # the beginning alone, named as such
  $quoted++;
  my $p = pattern_of_doc($line);
  for my $f (@patterns) {
    return if meet($f, $p);
  }
  print STDERR "$where: the driver logs no line \"$line\"\n";
  $failures++;
}

for my $doc (@docs) {
  open my $fh, '<', "$source/$doc" or do {
    print STDERR "$doc: no such document\n";
    $failures++;
    next;
  };
  my @lines = <$fh>;
  close $fh;
  my $text = join '', @lines;
  # Fenced blocks: each line on its own; then the prose, blocks blanked out.
  my $prose = '';
  my $fenced = 0;
  for my $n (0 .. $#lines) {
    my $l = $lines[$n];
    if ($l =~ /^```/) {
      $fenced = !$fenced;
      $prose .= "\n";
      next;
    }
    if ($fenced) {
      (my $t = $l) =~ s/\s+$//;
      check("$doc:" . ($n + 1), $1) if $t =~ /^\s*($lead.*)$/;
      $prose .= "\n";
    } else {
      $prose .= $l;
    }
  }
  while ($prose =~ /(["`])($lead[^"`]*?)\1/g) {
    my $q = $2;
    my $at = 1 + (() = substr($prose, 0, $-[0]) =~ /\n/g);
    $q =~ s/\s*\n\s*/ /g;
    check("$doc:$at", $q);
  }
}
print "log lines: $quoted driver lines quoted in " . scalar(@docs) . " documents, $failures not logged\n";
exit($failures ? 1 : 0);
