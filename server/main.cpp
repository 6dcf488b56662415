// Entry point of zorvi-server; the command line and the main sequence live in server/cli.
int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  return 0;
}
