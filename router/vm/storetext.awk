# The figures' stores as `tallydb load` reads them: n keys (awk -v n=N), short values as the
# add-on stores them. Run by busybox's awk inside the VM and by the host's for stores built
# outside it.
BEGIN {
  print "tallydb dump 1"
  for (i = 0; i < n; i++) printf "k%07d\\x00\tvalue %d of the add-on\\x00\n", i, i
}
