# Writes a MaxMind DB with the Debian Perl writer (an independent encoder of the format).
# usage: perl mmdb_writer.pl <database type> <out file> <kind: country|asn> <network=value>...
# country values are ISO codes; asn values are "number:organisation".
use strict;
use warnings;
use MaxMind::DB::Writer::Tree;

my ($type, $out, $kind, @nets) = @ARGV;
my %types = (
  country => 'map', iso_code => 'utf8_string',
  autonomous_system_number => 'uint32', autonomous_system_organization => 'utf8_string',
);
my $tree = MaxMind::DB::Writer::Tree->new(
  ip_version => 6, record_size => 24, database_type => $type, languages => ['en'],
  description => { en => 'test' }, map_key_type_callback => sub { $types{ $_[0] } },
  alias_ipv6_to_ipv4 => 1,
);
for my $n (@nets) {
  my ($net, $v) = split /=/, $n, 2;
  if ($kind eq 'asn') {
    my ($num, $org) = split /:/, $v, 2;
    $tree->insert_network($net, { autonomous_system_number => $num + 0,
                                  autonomous_system_organization => $org });
  } else {
    $tree->insert_network($net, { country => { iso_code => $v } });
  }
}
open my $fh, '>:raw', $out or die "open $out: $!";
$tree->write_tree($fh);
close $fh;
