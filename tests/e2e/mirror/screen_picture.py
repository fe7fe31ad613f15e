#!/usr/bin/env python3
"""A known picture filling a virtual X screen, for a screen sender to capture.

  screen_picture.py moving COLOUR   a still COLOUR with a white bar that moves
                                    along the top, 30 times a second
  screen_picture.py clock           this machine's clock (ms since the epoch)
                                    as 44 large black/white cells, redrawn as
                                    fast as Tk can; read back by clock_cells()

clock_cells(pixels, width, height) is also what the benchmark uses to read the
time back from a screenshot of the television.
"""
import sys
import time

CELLS = 44           # bits of the millisecond clock: enough until the year 2527
COLUMNS = 11         # cells per row; 4 rows
CELL = 90            # pixels per cell on the sender's 1280x720 screen
LEFT, TOP = 145, 160


def cell_box(i, width, height):
    """The centre of cell i, scaled from the 1280x720 layout to a picture."""
    row, column = divmod(i, COLUMNS)
    x = (LEFT + column * CELL + CELL / 2) * width / 1280
    y = (TOP + row * CELL + CELL / 2) * height / 720
    return int(x), int(y)


def clock_cells(pixel, width, height):
    """The clock read back from a picture: pixel(x, y) gives a grey level.
    Returns None when the cells are not there (no parity match)."""
    bits = [1 if pixel(*cell_box(i, width, height)) < 128 else 0 for i in range(CELLS)]
    value = 0
    for bit in bits[:-1]:
        value = value * 2 + bit
    if sum(bits[:-1]) % 2 != bits[-1]:
        return None
    return value


def main():
    import tkinter
    mode = sys.argv[1]
    root = tkinter.Tk()
    root.geometry('1280x720+0+0')
    root.overrideredirect(True)
    canvas = tkinter.Canvas(root, width=1280, height=720, highlightthickness=0, bd=0)
    canvas.pack()
    if mode == 'moving':
        colour = sys.argv[2]
        canvas.configure(background=colour)
        bar = canvas.create_rectangle(0, 0, 80, 72, fill='#ffffff', outline='')
        tick = [0]

        def step():
            tick[0] += 1
            x = (tick[0] * 24) % 1280
            canvas.coords(bar, x, 0, x + 80, 72)
            root.after(33, step)
        step()
    else:
        canvas.configure(background='#808080')
        cells = []
        for i in range(CELLS):
            row, column = divmod(i, COLUMNS)
            x, y = LEFT + column * CELL, TOP + row * CELL
            cells.append(canvas.create_rectangle(x, y, x + CELL, y + CELL, fill='#ffffff', outline=''))

        def step():
            now = int(time.time() * 1000) & ((1 << (CELLS - 1)) - 1)
            bits = [(now >> (CELLS - 2 - i)) & 1 for i in range(CELLS - 1)]
            bits.append(sum(bits) % 2)
            for cell, bit in zip(cells, bits):
                canvas.itemconfigure(cell, fill='#000000' if bit else '#ffffff')
            root.after(5, step)
        step()
    root.mainloop()


if __name__ == '__main__':
    main()
