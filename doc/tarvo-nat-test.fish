# fish completion for tarvo-nat-test

# The options are the only arguments there are: never offer a file name. As
# everywhere in fish, the options are offered once a word starts with "-".
complete -c tarvo-nat-test -f
complete -c tarvo-nat-test -l diagnose -d 'After the test, examine the router and the NAT layers, with advice'
complete -c tarvo-nat-test -l gui -d 'Run the test in the browser, through a status page on 127.0.0.1'
complete -c tarvo-nat-test -l help -d 'Print the usage lines and exit'
complete -c tarvo-nat-test -l json -d 'Write the result as one JSON document (needs a stored sign-in)'
# The value may follow as the next word or after "=" (--lang=en).
complete -c tarvo-nat-test -l lang -x -a 'zh\t"Chinese" en\t"English"' -d 'Set the language of all messages'
complete -c tarvo-nat-test -l version -d 'Print the version and exit'
