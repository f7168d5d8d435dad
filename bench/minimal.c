/* The anchor of bench/startup.py: a program that does nothing, so its run is
 * the least a process start and exit costs. */
int main(void) { return 0; }
