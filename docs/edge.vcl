vcl 4.1;

# An edge cache between the TLS front and the nginx origin that serve the
# site (docs/deploying.md, "A CDN in front"): players reach it only
# through the front, which passes GET and HEAD alone. Game files and their
# compressed copies are cached and purged by URL after each release
# (updater-publish writes the list); the signed documents are never cached.
# The chunk store's objects are named by their content's SHA-256: they are
# kept for a year and never purged.

backend default {
  .host = "127.0.0.1";
  .port = "8080";
}

# Who may purge: the machine that runs updater-publish.
acl purgers {
  "127.0.0.1";
  "::1";
}

sub vcl_recv {
  if (req.method == "PURGE") {
    if (client.ip !~ purgers) {
      return (synth(405, "Not allowed"));
    }
    return (purge);
  }
  # The game manifest, the updater manifest, their signature files and the
  # release metadata:
  # fetched from nginx on every request, so that a switch of release is
  # seen at once and a document never meets a signature of another release
  # from the cache.
  if (req.url ~ "^/[0-9a-f]{64}/((updater_)?manifest\.json(\.sig)?|release_metadata\.signed)$") {
    return (pass);
  }
}

# A chunk or chunk list never changes under its URL, whatever the release.
sub vcl_backend_response {
  if (bereq.url ~ "^/[0-9a-f]{64}/chunk-store/") {
    set beresp.ttl = 365d;
  }
}

# The edge serves one site, whose files are the same under every name the
# players use ("updates.kestrel.example:443", the same without its port):
# one object per URL, whatever the Host. A PURGE then finds what players
# have cached whichever Host it names itself.
sub vcl_hash {
  hash_data(req.url);
  return (lookup);
}
