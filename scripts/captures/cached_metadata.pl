#!/usr/bin/perl
# The same server-side prepared SELECTs through DBD::mysql (built on the MariaDB client
# library) with server-side prepare: three executes of one statement, then subqueries
# that fail on the first row and after one row.
use strict;
use warnings;
use DBI;

my $host = $ENV{KSCAP_HOST} || '127.0.0.1';
my $dbh = DBI->connect("DBI:mysql:database=kstest;host=$host;port=3306;mysql_server_prepare=1;mysql_ssl=0",
                       'kstest', 'kstest', { RaiseError => 0, PrintError => 0, AutoCommit => 1 })
    or die "connect: $DBI::err $DBI::errstr\n";
my $sth = $dbh->prepare('SELECT id, name FROM cm_t WHERE id >= ? ORDER BY id') or die $dbh->errstr;
for my $min (1, 2, 1) {
    $sth->execute($min) or die $sth->errstr;
    while (my @row = $sth->fetchrow_array) { print "@row\n"; }
}
$sth->finish;
undef $sth;
for my $q ('SELECT (SELECT id FROM cm_t) AS x FROM cm_t',
           'SELECT (SELECT c.id FROM cm_t c WHERE c.id <= t.id) AS x FROM cm_t t ORDER BY t.id') {
    my $bad = $dbh->prepare($q) or die $dbh->errstr;
    if ($bad->execute) {
        while (my @row = $bad->fetchrow_array) { print "x=@row\n"; }
    }
    printf "subquery statement: error %s %s\n", $bad->err // 0, $bad->errstr // '';
    undef $bad;
}
$dbh->disconnect;
