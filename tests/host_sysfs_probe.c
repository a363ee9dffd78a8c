/*
 * glintbeacon_host_sysfs_probe FILE VALUE...: for each value, opens FILE for
 * writing (neither created nor truncated), writes the value in one write()
 * and closes it, as libglintbeacon writes a driver file. Exits 1 with a
 * message when a call fails.
 */
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s FILE VALUE...\n", argv[0]);
        return 2;
    }
    for (int i = 2; i < argc; ++i) {
        int fd = open(argv[1], O_WRONLY);
        if (fd < 0) {
            perror(argv[1]);
            return 1;
        }
        size_t len = strlen(argv[i]);
        if (write(fd, argv[i], len) != (ssize_t)len) {
            perror("write");
            return 1;
        }
        if (close(fd) != 0) {
            perror("close");
            return 1;
        }
    }
    return 0;
}
