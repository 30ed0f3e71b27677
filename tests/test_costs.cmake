# Read by CTest after the tests are discovered (quillprint_tests_TESTS names
# them all). CTest starts the longest tests first by their COST: the times
# of the last run once there is one (Testing/Temporary/CTestCostData.txt),
# else these, so that on a first run too the tests that wait (a printer
# time-out waited out, a CUPS scheduler, a terminal) start at once and wait
# side by side with the quick ones instead of after them. Each is about the
# seconds the test takes in an optimised build; the first pattern a test
# matches gives its cost, and a test that matches none costs nothing.
set(qp_test_costs
  "^Cups/CupsStuckScheduler\\." 3.5
  "^CupsRun\\.CtrlZWhileTheJobIsFollowed" 3.3
  "^FaultMatrix\\.APrinterOnATerminalLine$" 3
  "^CupsRun/CupsRunFollowed\\..*/(Slow|Stuck)" 2.8
  "^CupsProgram\\.UnreachableSchedulerIsAUsageError$" 2.6
  "^PdfPrinterTest\\.SamePaperGivesTheSameBytes$" 2.1
  "^PrinterFaults/ACommandThatStopsFailsOrLingers\\..*NeverExits" 2
  "^TerminalTyping\\.(TheScreenWhileThePrinterDoesNotRead|FortyRefusedKeys)" 1.8
  "^FaultMatrix\\.SignalsWhileTheNumberIsTyped$" 1.7
  "^TerminalRestore/EveryWayOut\\..*/AStuckPrintersTimeOut" 1.6
  "^FaultMatrix/SignalsWhileTheEndWaitsForTheCommand\\..*/SIGINT" 1.6
  "^Cases/CommandMessagesAndProcesses\\..*/.*(Lingers|ReadsWhileItIsEnded)" 1.6
  "^PrinterFaults/AFifoWhoseReaderStopsOrGoes\\..*AReaderThat(NeverReads|Takes30000BytesAndStops)" 1.5
  "^CupsRun\\.(InstancesAndJobOptions|JobWithoutProgress|PdfJobCarriesThePages)" 1.2
  "^(Cases/SharedPaperFile\\..*HeldForGood|Sizes/SocketPeer\\..*NeverReads)" 1.1
  "^FaultMatrix/APrinterFailingAfterAReportOrABreak\\..*/AStuckPrinter" 1
  "^CupsRun\\." 0.7
  "^(TerminalRestore/EveryWayOut|FatRunTest|SingleTextTest)\\." 0.7
)
foreach(qp_test IN LISTS quillprint_tests_TESTS)
  set(qp_patterns ${qp_test_costs})
  while(qp_patterns)
    list(POP_FRONT qp_patterns qp_pattern qp_cost)
    if(qp_test MATCHES "${qp_pattern}")
      set_tests_properties("${qp_test}" PROPERTIES COST ${qp_cost})
      break()
    endif()
  endwhile()
endforeach()
