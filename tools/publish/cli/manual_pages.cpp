/*
 * Holds the text the tool prints as help, as constant arrays and nothing computed. The main page
 * comes in two halves, head and tail, with the commands' SYNOPSIS lines from the command table
 * belonging between them; every other array is one whole page, for a command or for a file format.
 * Limits, defaults and option names are typed by hand, several of them on more than one page, so a
 * change in behaviour means searching all the pages. A const array at namespace scope has internal
 * linkage unless an extern declaration comes first, so a new page needs one in the header included
 * here.
 */
#include "tools/publish/cli/manual_pages.h"

namespace vellumtide::publish {

// Ends right after SYNOPSIS and its newline, so the first summary line from the command table
// starts at the left edge of its own line. The text starts directly after the opening parenthesis,
// because a line break there would print as an empty first line. The same raw-string rules hold
// for every page below: blanks, quotes and backslashes print as typed, a backslash at a line's end
// does not join lines, and a closing parenthesis followed at once by a double quote would end the
// literal in the middle of the page.
const char kMainManualHead[] = R"(NAME
    vellumtide-publish - publish Vellumtide game updates

SYNOPSIS
)";

// Starts with a line break on purpose: after the last summary line it makes the blank line that
// sets off DESCRIPTION. The SYNOPSIS above it follows the command table, but this prose names
// commands by hand, so a renamed command has to be changed here too. The exit codes are the
// contract for scripts: 2 means the command line itself was wrong and repeating it cannot help,
// while 1 means a well-formed command was refused or failed, which may pass once the cause is
// gone.
const char kMainManualTail[] = R"(
DESCRIPTION
    pack turns a game folder into the update tree that the update host
    serves; push publishes a packed version to object storage, an SFTP
    origin or any remote rclone reaches; serve answers the updater from
    such a tree for trying updates out; nginx-config prints the nginx
    configuration for production; reports sums up the failure reports serve
    stored. keygen makes the key pair that signs updates (pack --sign),
    verify checks a signed version as an updater built with the public key
    does, and resign renews a version's signature before it expires.
    "vellumtide-publish COMMAND --help" describes each command; "help
    signature" the signature file, "help patchlist" the patch list.

EXIT STATUS
    0 on success, 1 when a command is refused or fails, 2 for a bad command
    line; errors are one line on standard error.
)";

// Counting a log line once per report keeps the ranking a number of reports: a line that stands
// three times among one log's last 5 adds 1, not 3. The first and last times come from the file
// names, so renaming stored reports changes them. Size is treated in two ways: a 3 MiB report in a
// local folder is still summed up from what is read of it, while with --from it only raises the
// skipped count. Without --site the default folder depends on the working directory; with it, it
// is the folder serve writes to by default.
const char kReportsManual[] = R"(NAME
    vellumtide-publish reports - a summary of the players' failure reports

SYNOPSIS
    vellumtide-publish reports [DIR] [--site SITE] [--json]
    vellumtide-publish reports --from REMOTE [--rclone PROGRAM] [--json]

DESCRIPTION
    Reads the reports that serve stored (files "report-*.txt" in DIR; the
    default is SITE/reports with --site, otherwise ./reports) and prints
    how many came, first and last seen (UTC, from the file names), the
    count per reason (the report's first line), per version (from the
    log's "Updating to version" line, "unknown" without one) and per day,
    and the log lines that most often came right before the failure (the
    last 5 lines of each log, time stamps dropped, counted once per
    report). Reports of updaters that refused a version because its
    signature had expired are counted on a line of their own (only when
    there are any): its signature must be renewed (see resign). Each file
    is read up to 1 MiB; links and special files are skipped and counted.
    Text outside printable ASCII shows as "?".

    With --from it reads the reports that collectors (serve --reports-only
    --reports-to REMOTE) stored on REMOTE, through rclone: they are copied
    into a temporary folder of this user's and summed up as above; reports
    larger than 1 MiB are counted as skipped and not copied.

OPTIONS
    --site SITE       read SITE/reports
    --from REMOTE     read the reports on REMOTE ("name:path") through rclone
    --rclone PROGRAM  the rclone to run with --from, default rclone
    --json            one JSON object instead of text, for scripts

EXAMPLES
    vellumtide-publish reports --site /srv/vellumtide
    vellumtide-publish reports /var/lib/vellumtide/reports --json
    vellumtide-publish reports --from s3:studio-reports/vellumtide
)";

// The character lists exist because a blank, a semicolon or a brace in an unquoted value would end
// the nginx directive and start something else: a SITE of "/srv/my site" is refused for its blank.
// L admits brackets and colons so that an IPv6 address such as [::]:8080 can be given. The default
// reports port is 8471 while serve listens on 8470 by default, so the reports-only server behind
// this configuration must be started with --port 8471. The caching rules are repeated in push's
// upload headers, so change both together.
const char kNginxConfigManual[] = R"(NAME
    vellumtide-publish nginx-config - an nginx configuration for production

SYNOPSIS
    vellumtide-publish nginx-config --site SITE [--listen L]
                                    [--server-name NAME] [--reports-port PORT]
    vellumtide-publish nginx-config --collectors HOST:PORT,... [--listen L]
                                    [--server-name NAME]

DESCRIPTION
    Prints a file for nginx's http context (e.g. /etc/nginx/conf.d/
    vellumtide.conf): SITE as static files without listings or dot-files,
    following no link below SITE, getversion and file lists never cached,
    packed files cacheable for a year, POST /updatefailed (1 MiB at most,
    buffered by nginx) passed to "serve SITE --reports-only --port PORT" on
    127.0.0.1, and per-client connection and request limits (429 past
    them).

    With --collectors, for a site kept in a bucket (see push), it prints
    the load balancer for the reports instead: POST /updatefailed alone,
    with the same limits, spread over the collectors named (each running
    "serve --reports-only --reports-to REMOTE"); a report that one of them
    refuses (503) or that cannot reach it goes to the next. Every other
    path is 404. Build the updater with this host as its report host
    (-DVELLUMTIDE_REPORT_HOST).

    nginx reads the values unquoted, so each may hold only what it needs,
    and anything else is refused: SITE's absolute path letters, digits and
    / . _ + -; L letters, digits and . : [ ] * _ -; NAME letters, digits
    and . * _ -; each collector's HOST:PORT letters, digits and . : [ ] -.

OPTIONS
    --listen L          nginx's listen parameter, default 80
    --server-name NAME  default _ (any)
    --reports-port PORT default 8471
    --collectors LIST   the collectors' HOST:PORT, "," between them

EXAMPLES
    vellumtide-publish nginx-config --site /srv/vellumtide \
        > /etc/nginx/conf.d/vellumtide.conf
    vellumtide-publish nginx-config --collectors 10.0.0.5:8471,10.0.0.6:8471 \
        > /etc/nginx/conf.d/vellumtide-reports.conf
)";

// Packing beside SITE lets one rename move the version in, since a rename cannot cross file
// systems, and getversion follows so that it never names a folder that is not there yet. Names
// ending in "_del" are refused because a removed file "old.dat" is listed as "old.dat_del". With
// versions 50 to 56 in SITE and K = 3, patches are made from 56, 55 and 54; against a packed file
// of 1000 bytes a patch of 500 is kept and one of 501 dropped. Eight threads on 200 MiB files hold
// about 3200 MiB of content in their patch jobs.
const char kPackManual[] = R"(NAME
    vellumtide-publish pack - pack a game folder into an update tree

SYNOPSIS
    vellumtide-publish pack --game DIR --version N --out SITE
                            [--previous OLD] [--no-current] [--level L]
                            [--threads T] [--sign KEYFILE [--expires DAYS]]
                            [--patch-versions K] [--quiet]

DESCRIPTION
    Packs every file under DIR (zlib, behind a 12-byte header) into
    SITE/update/N/<path>_, writes the file list SITE/update/N/filelist and
    makes N the current version by writing "N;" to SITE/getversion.

    Everything is checked before anything is written, and pack refuses, with
    SITE untouched, what the updater cannot take: fewer than 100 or more than
    5000 entries; a file of 2^28 bytes or more; a name with ';', CR, LF, ':',
    '/', '?', '#', '%' or another control character, or with a folder or file
    name that begins with '.'; a file name ending in "_del" (the installer
    reads those as deletion markers); what Windows cannot hold: a folder or
    file name ending in '.' or a blank, one named for a device (CON, PRN,
    AUX, NUL, COM1-9, LPT1-9, with any extension, in any letter case), a
    name of more than 180 bytes, two names that differ only in letter case
    (a deletion marker counts as the name it deletes), a file and a folder
    that differ so; a symbolic link that leaves DIR or dangles; anything
    that is not a file or a folder; a version that SITE already holds; a
    file where the previous version has a folder or the other way round
    (the previous version is --previous, or else the newest one in SITE).
    Links that stay inside DIR are followed.

    The version is packed in a temporary folder beside SITE, on every core,
    and moved in with one rename once every packed file and the list are
    written; getversion is replaced in one rename after that. A web server
    therefore never serves a list whose files are missing.

    When SITE holds earlier versions, every file whose name, size and MD5
    digest the newest of them lists takes that version's packed file (a
    hard link, or a copy across file systems) instead of being compressed
    again, when that version was packed with the same compressor and level
    (SITE/update/N/.vellumtide-packing records them; it is never served)
    and its packed file has the listed size, header and stream checksum.
    The version written is byte for byte what packing everything would
    write; every file is still read once and hashed.

    When standard error is a terminal, a line on it shows the progress
    (files and bytes packed of the total, rate, time left), redrawn in
    place and cleared at the end; elsewhere nothing extra is written.

    When SITE holds earlier versions, pack also makes patches, so that
    players download what changed rather than whole files. For each of the
    newest K earlier versions (--patch-versions, default 3) whose file list
    reads, and each file whose content differs from that version's file of
    the same name, it unpacks the earlier file from SITE itself (no earlier
    game folder is needed; a file that does not unpack to what its list
    states is skipped with a line on standard error), encodes the new
    content against it (see "help patchlist") and keeps the patch when it
    is at most half the new packed file:
    SITE/update/N/<path>_from<M>. "patchlist" beside the file list indexes
    them (see "help patchlist"); with --sign, "patchlist.sig" signs it.
    Patches are made in the temporary folder after the packed files, on
    every core, and counted on the progress line. Without a patch kept,
    neither file is written and the version is what it would be without
    patches. Updaters that know nothing of patches never ask for them.

    With --sign, pack prints when the signature expires; when getversion
    names another version that is signed, also when that one's expires.
    From 14 days before an expiry, and after it, a warning on standard
    error says how to renew it (see resign).

OPTIONS
    --game DIR
        The game folder as players should have it after the update.
    --version N
        The version number, 1 to 2147483647.
    --out SITE
        The update tree; created when missing.
    --previous OLD
        The previous version: its game folder or its published filelist.
        Every file it has that DIR lacks gets a deletion marker entry
        "<name>_del" (an empty file), so that the installer deletes it. The
        markers of a previous filelist are kept while their file stays gone,
        so players who skipped that version lose the files too.
    --no-current
        Publish without changing getversion, so that no updater moves to N
        until it is asked for by number.
    --level L
        zlib compression level, 0 to 9 (default 6).
    --threads T
        Compression threads (default: one per core).
    --sign KEYFILE
        Also write SITE/update/N/filelist.sig, signed with the key that
        keygen wrote to KEYFILE: it binds N, the SHA-256 of the list's bytes
        and the SHA-256 of every listed file's content (see "help
        signature"). Updaters built with the public key refuse a version
        without it. Nothing else in the tree changes.
    --expires DAYS
        With --sign: the signature expires DAYS days (0 to 36500) from now;
        updaters refuse the version from then on unless it is renewed with
        resign before. Default: 90. 0: the signature never expires, and
        whoever can answer an updater's requests can hold its players on
        this version for ever.
    --patch-versions K
        Patches from the newest K earlier versions, 0 to 8 (default 3); 0:
        none. Each patch job holds a file's earlier and new content at
        once, one job per thread.
    --quiet
        No progress line, even on a terminal.

EXIT STATUS
    0 when published, 1 when refused or failed (one line on standard error,
    SITE as before), 2 for a bad command line.

EXAMPLES
    vellumtide-publish pack --game build/v57 --version 57 --out site \
        --previous site/update/56/filelist
)";

// Each step sends only what the steps before it made usable: a player who reads the new getversion
// finds the list, and the list's files are already there. Packed files may be cached for 31536000
// seconds, 365 days, so replacing one under the same name would leave old bytes in caches; hence
// the refusal when size or digest differs. Getversion is read a second time because another push
// may have moved it during a long upload. With versions 50 to 57 on REMOTE, --prune 3 keeps 55, 56
// and 57, and also an older one if getversion names it.
const char kPushManual[] = R"(NAME
    vellumtide-publish push - publish a packed version to a remote

SYNOPSIS
    vellumtide-publish push SITE REMOTE [--version N] [--dry-run] [--quiet]
                            [--prune KEEP] [--rclone PROGRAM] [--force]

DESCRIPTION
    Copies version N of the update tree SITE (default: the version
    SITE/getversion names) to REMOTE with rclone, which must be installed:
    every backend rclone speaks works (S3 and S3-compatible storage, Google
    Cloud Storage, Azure Blob, SFTP, WebDAV, a local folder). REMOTE is
    what rclone takes: a remote of rclone's configuration with a path
    ("cdn:vellumtide-bucket/live"), a connection string
    (":s3,provider=Other,endpoint=https://s3.example.com:bucket") or a
    folder. Credentials stay rclone's (its configuration file or its
    RCLONE_CONFIG_<NAME>_... environment variables): push never stores them,
    and masks the values of secret-looking options (pass, password, key,
    secret, token, ...) and the password of a URL's user:password@ in
    everything it prints. Such values in a connection string go to rclone
    through its environment (RCLONE_<BACKEND>_<OPTION>, or
    RCLONE_CONFIG_<NAME>_<OPTION> for a remote of its configuration), never
    on its command line, where other users could read them; a remote whose
    name no variable can carry is refused with a line saying so.

    The steps run in an order in which no player can see the version half
    published: (1) the packed files and patches REMOTE does not already
    hold with the same size and MD5 digest; (2) a listing that finds every
    one of them there with its size and digest; (3) the patch list and its
    signature, when the version has them; (4) the list and its signature;
    (5) getversion, last. Packed files and patches are sent with
    "Cache-Control: public, max-age=31536000, immutable", the lists, their
    signatures and getversion with "Cache-Control: no-store", the rules of the nginx configuration,
    on the backends that keep upload headers (S3, Google Cloud Storage,
    Swift, WebDAV and others; not SFTP or a folder, whose web server sets
    them, nor Azure Blob before rclone 1.61). A push that fails or is killed
    at any moment can be run again: it sends only what is missing.

    Before sending anything, push checks the version in SITE as verify
    does (every packed file unpacks to what the list states and, with a
    signature file, what it signs under the key it names), then reads
    REMOTE and refuses, with one line and nothing sent, a version below
    the one REMOTE's getversion names, a REMOTE whose folder of this
    version holds a file of another size or digest under one of its names
    (a published name never changes), a remote that gives no MD5 digest
    for such a file, and a remote it cannot reach. The same version as
    REMOTE's getversion completes what is missing and changes nothing
    else. A list or signature that is the start of the site's, while
    getversion names another version, is what a stopped push left: it is
    sent again. A signature renewed with resign replaces REMOTE's, in one
    write, when REMOTE holds the same list bytes and the new signature
    holds for them and this version under the key REMOTE's names.

    One push at a time per REMOTE: push keeps a lock object,
    .vellumtide-push-lock, at REMOTE's top while it sends, naming its
    owner (user@host and process). A push that finds another's lock
    refuses, naming the owner and the lock's age; --force breaks it. A
    lock left by a push of this machine whose process has ended (killed)
    is broken without --force, with a line saying so. getversion is read
    again just before it is written, and push refuses, leaving it as it
    was, when it names a higher version by then: REMOTE never goes back.

    When standard error is a terminal, a line on it shows the progress of
    the upload, redrawn in place and cleared at the end.

OPTIONS
    --version N
        The version to push (default: the one SITE/getversion names).
    --dry-run
        Read REMOTE and list what would be sent (and pruned); send nothing.
    --quiet
        No progress line, even on a terminal.
    --prune KEEP
        After the push, remove from REMOTE the versions older than the
        newest KEEP (1 or more), never the one its getversion names, and
        only once getversion has not changed for 24 hours: lists are never
        cached, and this leaves time to players that fetched an older list
        just before the change to finish downloading its files. Until
        then, push says which versions it kept; run it again later.
    --rclone PROGRAM
        The rclone program to run (default: rclone, looked up in PATH).
    --force
        Break another push's lock on REMOTE (its age is shown); only when
        that push no longer runs.

EXIT STATUS
    0 when published (or, with --dry-run, when it could be), 1 when refused
    or failed (one line on standard error; getversion as before), 2 for a
    bad command line.

EXAMPLES
    vellumtide-publish push site cdn:vellumtide-updates --prune 3
)";

// The exit code of 0 after an interrupt rests on main, which blocks SIGINT and SIGTERM before any
// thread starts and takes them with sigwait, but only when the first argument is exactly "serve";
// a new name for the command has to be changed there too. At 256 KiB a second, a 100 MiB file has
// about 400 seconds beyond the first 10. The two report limits meet: on 4 KiB blocks, 65536
// reports of one block each fill 256 MiB. The 503 for a report that could not be stored is what
// makes the nginx load balancer try the next collector.
const char kServeManual[] = R"(NAME
    vellumtide-publish serve - serve an update tree over HTTP

SYNOPSIS
    vellumtide-publish serve SITE [--port PORT] [--bind ADDRESS]
                            [--reports DIR] [--reports-limit MIB]
                            [--reports-files N] [--reports-only]
    vellumtide-publish serve --reports-only --reports-to REMOTE
                            [--port PORT] [--bind ADDRESS]
                            [--rclone PROGRAM]

DESCRIPTION
    Answers the updater from SITE until interrupted (Ctrl-C or SIGTERM):
    GET /getversion and GET /update/... return the files of SITE byte for
    byte; POST /updatefailed saves each failure report whole, as a file of
    its own, in DIR. Every other path is 404; a path that would leave SITE
    ("..", any part beginning with ".", also percent-encoded, or a link that
    points out of SITE or into the reports folder) is 403. One line per
    request goes to standard output: client address, request, status and
    length.

    No client holds it for long: a request's headers and body must arrive
    within 10 seconds, an answer must leave at 256 KiB a second on average
    after its first 10 seconds (a slower reader is cut off, with a line in
    the log), a silent connection is closed after 5 seconds, and one client
    address keeps at most 8 connections open (more are closed at once).
    Only regular files are served, always whole: a Range header is ignored.

    For production, put nginx in front (see nginx-config) and run this with
    --reports-only on 127.0.0.1 for the reports.

    With --reports-only it is a collector of reports that keeps no state
    of its own, so that any number of copies may run behind a load
    balancer (when the update host is a bucket, say): each report's name,
    "report-<UTC time>-<host>-<pid>-<random>.txt", is its own among all
    copies. With --reports-to each report goes whole, as one object,
    through rclone to REMOTE ("name:path", rclone's configuration holding
    the credentials as for push) and nothing stays on this machine. A
    report that cannot be stored (the remote is down, say) is answered 503
    with a line in the log, and nothing is left under its name; at most 8
    reports are stored at a time, more are answered 503 at once.

OPTIONS
    --port PORT
        TCP port, default 8470; 0 picks a free one.
    --bind ADDRESS
        Address to listen on, default 127.0.0.1 (this machine only).
    --reports DIR
        Folder for failure reports, default SITE/reports; created when
        missing, readable by its owner only. Reports are never served; a
        DIR elsewhere inside SITE is refused.
    --reports-limit MIB
        Room the stored reports may take on disk (whole blocks, so that an
        empty report counts too), default 256 MiB; past it a report is
        answered 507 and a line is logged.
    --reports-files N
        How many reports may be stored, default 65536, counted with those
        the folder holds already; past it a report is answered 507 and a
        line is logged.
    --reports-only
        Answer POST /updatefailed only; every GET is 404.
    --reports-to REMOTE
        With --reports-only: store the reports on REMOTE through rclone,
        not in a folder (SITE may then be left out).
    --rclone PROGRAM
        The rclone to run with --reports-to, default rclone from PATH.

EXIT STATUS
    0 after an interrupt, 1 when SITE is missing or the port cannot be
    bound, 2 for a bad command line.

EXAMPLES
    vellumtide-publish serve site --port 8470
    vellumtide-publish serve --reports-only --bind 0.0.0.0 --port 8471 \
        --reports-to s3:studio-reports/vellumtide
)";

// An existing file is never replaced because it may hold the only copy of a key that installed
// updaters were built with, and nothing can recompute it. The secret line holds the seed in plain
// hex, not encrypted, so the file mode is its only protection on disk. Each 64-digit value is 32
// bytes, the size of an Ed25519 public key or seed. The same three-line file is the input of pack
// --sign, resign and root-sign, so a change to its layout must leave key files that already exist
// readable.
const char kKeygenManual[] = R"(NAME
    vellumtide-publish keygen - make the key pair that signs updates

SYNOPSIS
    vellumtide-publish keygen --out KEYFILE

DESCRIPTION
    Makes a new Ed25519 key pair and writes it to KEYFILE, which is created
    readable and writable by its owner only (mode 0600); an existing file
    or link is never replaced. Prints the public key as 64 lower-case hex
    digits, the form the updater's build takes:

        cmake -DVELLUMTIDE_UPDATE_KEY=<public key> ...

    Whoever holds KEYFILE can sign updates that every updater built with
    that public key installs: keep it off the update host, and keep a copy;
    without it no further update of those updaters can be signed.

    KEYFILE is ASCII text with LF line ends:
        vellumtide-signing-key 1
        public <64 hex digits: the public key>
        secret <64 hex digits: the secret seed>

EXIT STATUS
    0 when written, 1 when KEYFILE exists or cannot be written, 2 for a bad
    command line.
)";

// The public key is an argument, not taken from filelist.sig, because a signature checked against
// the key it names itself shows only that the file agrees with itself; push does that weaker
// check, and this command ties the version to the key built into the updater. A point of small
// order is refused since a signature under it would prove nothing. Checking stops at the first
// fault, so run it again after mending one. A patch from version 54 is applied only while SITE
// still holds 54; after that it is merely counted.
const char kVerifyManual[] = R"(NAME
    vellumtide-publish verify - check a signed version

SYNOPSIS
    vellumtide-publish verify SITE --version N --key PUBLIC_KEY

DESCRIPTION
    Checks SITE/update/N as an updater built with PUBLIC_KEY (64 hex digits,
    as keygen printed it) does, and more: filelist.sig is present, well
    formed, made with PUBLIC_KEY, for version N and not expired; the SHA-256
    of filelist is the signed one and the list names the signed files in
    the signed order; every packed file has its listed size and unpacks to
    its listed size, list hash and signed SHA-256. When there is a
    patchlist: patchlist.sig holds for it in the same way and names every
    patch with its SHA-256; every patch file has its listed size and
    SHA-256; applied to the earlier version's file (which must be the
    listed source), it makes the listed result, the file of the list.
    Patches from versions SITE no longer holds are counted, not applied. A
    PUBLIC_KEY that is no usable Ed25519 point (all zeros, say, or a point of small order) is
    refused. Nothing is written: a read-only site is checked as well.

    Prints when the signature expires, and when the current version's does
    if getversion names another signed version; from 14 days before an
    expiry a warning on standard error says how to renew it (see resign).

EXIT STATUS
    0 when the version checks out, 1 with the first fault on standard error,
    2 for a bad command line.
)";

// The rules leave one spelling for each statement, so a reader can compare bytes and need not
// interpret them. Blanks separate the fields, so a blank inside a name has to be coded: "read
// me.txt" becomes "read%20me.txt", and the percent sign is coded as "%25" so that decoding has one
// result. As every byte before the last line is signed, even reordering the file lines voids the
// signature. The expiry second itself is already too late: with 12:00:00Z stated, a version is
// accepted at 11:59:59 and refused at 12:00:00.
const char kSignatureManual[] = R"(NAME
    filelist.sig - the signature of a published version

DESCRIPTION
    pack --sign writes SITE/update/N/filelist.sig beside the file list. It
    is ASCII text; every line ends in LF (no CR) and the lines come in this
    order, fields separated by one blank:

        vellumtide-signature 1
        key <public key: 64 lower-case hex digits>
        version <N: 1 to 2147483647, no sign, no leading zero>
        expires <YYYY-MM-DDTHH:MM:SSZ, UTC>   (none with --expires 0)
        list <SHA-256 of the filelist bytes: 64 lower-case hex digits>
        file <SHA-256 of the file's unpacked content> <name>   (per entry)
        signature <Ed25519 signature: 128 lower-case hex digits>

    One file line per list entry, deletion markers included, in list order,
    1 to 5000 of them, each name once. The name is the entry's name as the
    list gives it after prefix expansion, "" between folders; every byte
    from "!" to "~" except "%" stands for itself, every other byte is "%"
    and two upper-case hex digits (a blank is "%20"). A name is 1 to 1024
    bytes. The signature is the Ed25519 signature (RFC 8032) of the SHA-256
    of every byte before the "signature" line. The file is at most 8 MiB and
    ends with the signature line. Anything else is refused: other line ends,
    other bytes, extra blanks, upper-case hex, missing or repeated lines.
    A version has expired from the stated second on.
)";

// The old signature is checked before a new one is made so that a file list altered since packing
// is refused and not given a fresh signature; its expiry alone is overlooked, as renewing is the
// purpose. Here --key takes the secret key file, whereas verify's --key takes the public key's hex
// digits. With the default of 90 days the 14-day warning starts on day 76 after the last renewal,
// so ten weekly runs in a row can fail before it appears. The patch list's signature has to be
// renewed along with the list's, since both carry the expiry.
const char kResignManual[] = R"(NAME
    vellumtide-publish resign - renew the signature of a published version

SYNOPSIS
    vellumtide-publish resign SITE --version N --key KEYFILE [--expires DAYS]

DESCRIPTION
    Writes SITE/update/N/filelist.sig anew, signed with the key that keygen
    wrote to KEYFILE, stating what it stated before with a new expiry; and
    SITE/update/N/patchlist.sig likewise when there is one.
    Nothing is repacked. The signature there must hold first: made with
    KEYFILE's key, for version N, over the file list as it is now; one that
    has expired is renewed all the same. The new file replaces the old one
    in one rename: an updater fetching it meanwhile gets one or the other.
    When anything is wrong, nothing changes.

    Updaters refuse a version from its signature's expiry on. Renew the
    current version, and every version players may still be sent to, well
    before then: from a cron job, say weekly, on the machine that holds
    KEYFILE, and copy filelist.sig to the update host. The output is one
    line; warnings and errors go to standard error, so cron mails only
    those when standard output is sent to /dev/null.

    Prints the new expiry, and the current version's when getversion names
    another signed version; from 14 days before an expiry a warning on
    standard error says so.

OPTIONS
    --version N
        The version to renew, 1 to 2147483647.
    --key KEYFILE
        The signing key, as keygen wrote it.
    --expires DAYS
        The new signature expires DAYS days (0 to 36500) from now. Default:
        90. 0: it never expires.

EXIT STATUS
    0 when renewed, 1 when refused or failed (one line on standard error,
    the signature file as before), 2 for a bad command line.

EXAMPLES
    vellumtide-publish resign /srv/vellumtide --version 57 \
        --key /etc/vellumtide/studio.key
)";

// Copy positions are relative and zigzag-coded to keep the numbers short: if the last copy ended
// at 1000, one starting at 1003 is +3 and is written as 6, and one starting at 997 is -3 and is
// written as 5. The limit of 40000 lines is 8 earlier versions, the most pack accepts, times 5000
// files. A signed list stops at 5000 because the signature format holds no more file lines. The
// name stands last and uncoded, so it may contain blanks; in the signature file the same name is
// percent-coded.
const char kPatchListManual[] = R"(NAME
    patchlist - the patches of a published version

DESCRIPTION
    pack writes SITE/update/N/patchlist when it keeps at least one patch.
    A patch turns a file of an earlier version M into the file of version
    N, published as SITE/update/N/<path>_from<M>, "/" between folders as
    for packed files. The long runs the new content shares with the earlier
    content are copies (a few bytes each, wherever they moved to); the rest
    is one zstd frame with the earlier content as its reference prefix
    (long-distance matching on). Its bytes: "VTP1", the CRC-32 of the new
    content (4 bytes, little-endian), then LEB128 numbers: the new size,
    the bytes the frame holds, the count of instructions, and for each
    instruction the bytes to take from the frame, the bytes to copy, and
    where the copy starts against where the last one ended (zigzag-coded);
    the zstd frame ends the patch.
    The updater fetches a patch instead of the packed file when its copy
    of the file has the patch's source size and MD5, and checks the result
    as it checks a whole file; on any failure it takes the whole file.

    The list is ASCII text; every line ends in LF (no CR), fields are
    separated by one blank, digests are lower-case hex:

        vellumtide-patches 1
        version <N>
        patch <M> <source size> <source MD5> <source SHA-256> <patch size>
              <patch SHA-256> <result size> <result SHA-256> <name>

    (each patch line is one line), one per patch, 1 to 40000 of them. The
    name is the file list's name of the file ("\" between folders) and
    takes the rest of the line; a name and an M appear together once.

    With pack --sign, SITE/update/N/patchlist.sig signs it in the format of
    filelist.sig (see "help signature") but for its first line,
    "vellumtide-patch-signature 1", so that neither passes for the other
    (updaters refuse a patch list signed before, and fetch whole files;
    resign renews such a signature in this form): version N, the same key
    and expiry, "list" the SHA-256 of the patchlist bytes, and one "file" line
    per patch in list order with the patch's SHA-256 and the name
    "<name>_from<M>". A signed list holds at most 5000 patches; pack drops
    those from the oldest versions past that. verify checks both files and
    every patch against the earlier version's file; resign renews both.
)";

// Signatures cover only the bytes before the first signature line, so holders of root keys can add
// theirs in any order without upsetting earlier ones, while editing any statement afterwards voids
// them all. With three root keys and a threshold of 2, losing one key still leaves enough to sign
// the next root. The version defaults to 1, so each later root needs --version with the next
// number, or root-publish refuses it. Root keys and release keys have separate lists because the
// first sign roots and the second sign versions.
const char kRootInitManual[] = R"(NAME
    vellumtide-publish root-init - write a root of trust, unsigned

SYNOPSIS
    vellumtide-publish root-init --out ROOTFILE --threshold K
        --root-keys HEX,... --release-keys HEX,... [--version N]
        [--expires DAYS]

DESCRIPTION
    Writes to ROOTFILE the statements of root version N (default 1): K of
    the root keys (1 to 16 public keys, each made by keygen on an offline
    machine) must sign the next root; the release keys (1 to 16, the keys
    pack --sign uses) may sign versions while this root is the newest; it
    expires DAYS days from now (default 365, at most 3650); a client that
    walks to an expired root trusts no release key until a newer root is
    published. Then root-sign adds the signatures and root-publish adds the
    root to a site.

    ROOTFILE is ASCII text with LF line ends:
        vellumtide-root 1
        version <N>
        expires <YYYY-MM-DDTHH:MM:SSZ, UTC>
        threshold <K>
        root <public key>         (one line per root key)
        release <public key>      (one line per release key)
        signature <public key> <Ed25519 signature: 128 hex digits>
                                  (one line per signature, added by root-sign)
    Each signature signs the SHA-256 of every byte before the first
    signature line.
)";

// Each run adds one key's signature, so the file has to travel from machine to machine; signing
// separate copies would leave each copy with only its own signature. The two thresholds are
// counted separately, but one signature can serve both. Say root 1 has keys A, B, C and root 2 has
// B, C, D, each with a threshold of 2: B and C together are enough. If root 2 has D, E, F instead,
// four signatures are needed, such as A, B, D and E. Whether enough are there is settled by
// root-publish.
const char kRootSignManual[] = R"(NAME
    vellumtide-publish root-sign - sign a root of trust with one key

SYNOPSIS
    vellumtide-publish root-sign ROOTFILE --key KEYFILE

DESCRIPTION
    Adds the signature of KEYFILE (a key file as keygen writes it) to
    ROOTFILE, replacing it in one rename. Run it on the offline machine of
    each key that must sign: root 1 needs K of its own root keys; root N + 1
    needs K of root N's keys (K as root N states it) and K of its own (K as
    it states), so a rotation of root keys is signed by old and new keys.
)";

// A client reaches a root only through the one before it, so the chain can have no gaps and a
// published root must stay in place; removing root/2 would cut clients that know only root 1 off
// from root/3. Root 1 has no predecessor and needs only its own threshold. Leaving a release key
// out of a new root withdraws it: if root 2 names R and root 3 does not, versions signed by R are
// no longer trusted by clients that have reached root 3. Resign cannot move such a version to
// another key, because it requires the existing signature to be made with the key it is given.
const char kRootPublishManual[] = R"(NAME
    vellumtide-publish root-publish - add a root to a site's chain of roots

SYNOPSIS
    vellumtide-publish root-publish SITE ROOTFILE

DESCRIPTION
    Walks SITE/root/1, root/2, ... as an updater does and adds ROOTFILE as
    the next one, SITE/root/N (root/1 when there is none), when it holds: its
    version is N, and it is signed by the threshold of root N - 1's keys and
    of its own. Nothing is written otherwise. The chain is what a client
    that knows root 1 walks, root/2, root/3, ... until there is none (at
    most 64 in one walk), trusting a release key only while the newest root
    names it.
)";

}  // namespace vellumtide::publish
