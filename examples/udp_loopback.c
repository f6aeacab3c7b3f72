/* Sends three datagrams to itself over loopback through the raw UDP C interface. */
#include <pelion_api.h>
#include <stdio.h>
#include <string.h>

int main(void) {
    pelion_log_init_c();
    /* The sender binds port 0 so the system picks its port; the receiver listens on the fixed port
       it sends to. */
    PelionUdpReceiver* receiver = new_unicast_receiver_c("127.0.0.1:47913");
    PelionUdpSender* sender = new_unicast_sender_c("127.0.0.1:0", "127.0.0.1:47913");
    if (!receiver || !sender) {
        fprintf(stderr, "could not open sockets\n");
        return 1;
    }
    const char* messages[] = {"first", "", "third"};
    for (int i = 0; i < 3; ++i) {
        size_t len = strlen(messages[i]);
        /* send_c takes the address of the sender pointer. */
        if (!send_c(&sender, (const uint8_t*)messages[i], len)) {
            fprintf(stderr, "send %d failed\n", i);
            return 1;
        }
        ReceiveResult r = receive_c(receiver);
        /* Each reply must match the sent message in both length and bytes. */
        if (!r.success || r.data == NULL || r.len != len || memcmp(r.data, messages[i], len) != 0) {
            fprintf(stderr, "datagram %d came back wrong\n", i);
            return 1;
        }
        printf("received %zu bytes: \"%.*s\"\n", r.len, (int)r.len, (const char*)r.data);
        /* The buffer from receive_c is released with its length. */
        free_buffer(r.data, r.len);
    }
    PelionUdpSender* no_sender = NULL;
    /* A send through a null sender must fail, or the program exits with an error. */
    if (send_c(&no_sender, (const uint8_t*)"x", 1)) return 1;
    free_sender(sender);
    free_receiver(receiver);
    /* Freeing null handles and buffers must return, as ok is printed only after these calls. */
    free_receiver(NULL);
    free_sender(NULL);
    free_buffer(NULL, 0);
    puts("ok");
    return 0;
}
